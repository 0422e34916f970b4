// The 10 Gb back end's own tests: their data (register matrices, parameter sets, queue maps, the tuple filters of
// the generic test) and their runs on the simulated m402 node, through the dispatcher as a user starts them and
// through their slots where a fault has to be shown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "m402.h"
#include "platform.h"
#include "ring_engine.h"
#include "nvm.h"
#include "prax_d.h"
#include "refusedalloc.h"
#include "toskregtests.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekidentity.h"
#include "veklink.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "nvm_seal.h"

namespace diag_prax_d_tests_test {

namespace {

using namespace backendtest;

constexpr UINT32 kRegisterTestFailed = 0xC5DB8001u;
constexpr UINT32 kFailedValidation = 0x45DB701Au;
constexpr UINT32 kLoopbackSetupError = 0xC5DB701Bu;
constexpr UINT32 kInterruptTestFailed = 0xC5DB8002u;
constexpr UINT32 kFanFailed = 0xC5DB8018u, kOverheated = 0xC5DB8019u, kUnconfigured = 0x45DB7019u;

// ---- Data ------------------------------------------------------------------------------------------------------------

const PRAX_REGISTER_LINE *Find(const std::vector<PRAX_REGISTER_LINE> &Lines, UINT32 Register, UINT32 Write) {
    for (const PRAX_REGISTER_LINE &line : Lines) {
        if (line.Register == Register && line.Write == Write) return &line;
    }
    return nullptr;
}

// Each generation's matrix: its length, the rows the edge cases name, the order within a "for" row.
TEST(PraxRegisterMatrix, EachGenerationHasItsRowsInOrder) {
    const auto m402 = _ToskPraxRegisterMatrix(0x30002);
    EXPECT_EQ(m402.size(), 2u * (1 + 4 + 64 + 64 + 16 + 1 + 1));
    const PRAX_REGISTER_LINE *a = Find(m402, 0x11010, 0xAAAAAAAA), *b = Find(m402, 0x11010, 0x55555555);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Expect, 0xA80000AAu);
    EXPECT_EQ(b->Expect, 0x50000055u);
    // Within the ring rows: both registers of queue 0, then queue 1.
    const auto at = [&](UINT32 Register) {
        return std::find_if(m402.begin(), m402.end(), [&](const auto &l) { return l.Register == Register; }) - m402.begin();
    };
    EXPECT_LT(at(0x6004), at(0x6000));
    EXPECT_LT(at(0x6000), at(0x6044));
    // The masked rows of the packet-buffer sizes compare bits 7 to 31 only.
    EXPECT_EQ(Find(m402, 0xCC00, 0x000AAC00)->Mask, 0xFFFFFF80u);

    const auto m403 = _ToskPraxRegisterMatrix(0x30003);
    EXPECT_EQ(m403.size(), 2u * (3 + 4 + 4 * 128 + 16 + 1));
    EXPECT_NE(Find(m403, 0x11010, 0xAAAAAAAA), nullptr);
    EXPECT_NE(Find(m403, 0xC000 + 64 * 64, 0xAAAAAA80), nullptr);  // receive rings from queue 64 on
    EXPECT_NE(Find(m403, 0xC004 + 64 * 127, 0x55555555), nullptr);
    EXPECT_EQ(Find(m403, 0x1000 + 64 * 64, 0xAAAAAA80), nullptr);
    const auto m404 = _ToskPraxRegisterMatrix(0x30004);
    EXPECT_EQ(m404.size(), m403.size() - 2);
    EXPECT_EQ(Find(m404, 0x11010, 0xAAAAAAAA), nullptr);

    const auto m401 = _ToskPraxRegisterMatrix(0x30001);
    EXPECT_EQ(Find(m401, 0x0200, 0xAAAAAAAA)->Expect, 0x8A8A8AAAu);
    EXPECT_EQ(Find(m401, 0x11010, 0x55555555)->Expect, 0x50000005u);
    EXPECT_EQ(Find(m401, 0x1000, 0x55555555)->Expect, 0x55555500u);
}

TEST(PraxParameterSets, RetryBudgetQueueMapsAndVectors) {
    EXPECT_EQ(_ToskPraxLoopbackRetryBudget(19999), 3u);
    EXPECT_EQ(_ToskPraxLoopbackRetryBudget(20000), 4u);
    EXPECT_EQ(_ToskPraxLoopbackRetryBudget(50000), 10u);
    TOSK_TXRX_PARAMETERS pre, ext;
    _ToskPraxPreconfiguredParameters(&pre);
    _ToskPraxExternalParameters(777, &ext);
    EXPECT_EQ(pre.PacketsToSend, 50000u);
    EXPECT_EQ(pre.PacketFormat, 0xFFFFFFFFFF020001ull);
    EXPECT_EQ(pre.MaxRandomPacketSize, 4096u);
    EXPECT_EQ(ext.PacketsToSend, 777u);
    EXPECT_EQ(ext.PacketsToReceive, 777u);
    EXPECT_EQ(ext.PacketFormat, 0xFFFFFFFFFF020000ull);
    EXPECT_EQ(ext.GenerateRandomPacketData, FALSE);

    std::vector<UINT32> queues;
    for (UINT32 i = 0; i < 8; ++i) queues.push_back(_Toskm402ArbiterTxQueue(i));
    EXPECT_EQ(queues, (std::vector<UINT32>{0, 32, 64, 80, 96, 104, 112, 120}));
    EXPECT_EQ(_Toskm402VmdqExpectedQueue(5, 4, 2, TRUE, 1), 3u);
    EXPECT_EQ(_Toskm402VmdqExpectedQueue(5, 4, 2, FALSE, 1), 2u);

    // The table-size field (bits 26:16) + 1 bounds the vectors tested.
    EXPECT_EQ(_ToskPraxMsixVectorsToTest(64, 0x00090000), 10u);
    EXPECT_EQ(_ToskPraxMsixVectorsToTest(8, 0x003F0000), 8u);

    UINT8 flags[32];
    _ToskPraxDetermineInterruptBits(nullptr, flags);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[19], 1);
    EXPECT_EQ(flags[20], 0);
    EXPECT_EQ(flags[29], 0);
    EXPECT_EQ(flags[30], 1);
}

// ---- On the m402 node ---------------------------------------------------------------------------------------------

class PraxTests : public BackEnd {
  protected:
    TOSK_ADAPTER_NODE *OpenM402(const std::string &Device = "4A9C", const std::string &Extra = "") {
        return Open(M402(Device, Extra), kTxRxFlags);
    }
    static UINT32 Run(TOSK_ADAPTER_NODE *Node, UINT32 Id) {
        UINT32 stop = 0;
        return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, nullptr, nullptr);
    }
};

// The tests these Parts serve, run as a user starts them, pass on a healthy m402 and leave a clean log.
TEST_F(PraxTests, M402DispatcherIdsPass) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    struct Id {
        UINT32 Number;
        const char *Name;
    } ids[] = {{3, "registers"}, {5, "preconfigured MAC loopback"}, {17, "preconfigured loopback"},
               {22, "VLAN over the loopback engine"}};
    for (const Id &id : ids) {
        Console(0x800000 | 0x100000);
        EXPECT_EQ(Run(node, id.Number), VEK_SUCCESS) << id.Name << Written();
    }
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
}

// The receive checksum test asks the family's IPv4 check: good checksums are flagged checked, a broken one
// flagged bad.
TEST_F(PraxTests, ReceiveChecksumThroughTheFamilyCheck) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    Console(0x800000 | 0x100000);
    EXPECT_EQ(Run(node, 21), VEK_SUCCESS) << Written();
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
}

// NFS identification: the model flags NFS read responses while the filter control asks for them, so a healthy
// m402 passes; a card that flags every frame fails at the first plain frame, after the whole NFS pass. The filter
// control holds what it held before (after the test's reset) on both paths.
TEST_F(PraxTests, NfsIdentificationFailsOnTheFirstPlainFrameCarryingTheFlag) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "every frame flagged" : "healthy");
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", all ? R"(, "faults": {"nfs_flag_all": true})" : "");
        ASSERT_NE(node, nullptr);
        Console(0x800000 | 0x100000);
        EXPECT_EQ(Run(node, 24), all ? 0x45DB701Au : VEK_SUCCESS) << Written();
        EXPECT_EQ(Written().find("Non-NFS packet set NFS packet type bit incorrectly.") != std::string::npos, all);
        EXPECT_EQ(Written().find("NFS packet did not set"), std::string::npos);
        UINT32 filter = 0;
        ASSERT_EQ(VekReadMacRegister32(node->AdapterHandle, 0x5008, &filter), VEK_SUCCESS);
        EXPECT_EQ(filter, 0u);  // as the test's reset left it, not asking for NFS frames
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The interrupt tests: MSI and every MSI-X vector pass on the m402; a message that never arrives fails the MSI-X
// test (its slot keeps the fill word), and the table holds what it held before either way.
TEST_F(PraxTests, InterruptTestsAndTheTableAfterThem) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "no message" : "healthy");
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", lost ? R"(, "faults": {"irq_no_message": true})" : "");
        ASSERT_NE(node, nullptr);
        std::vector<UINT32> before(8 * 4), after(8 * 4);
        for (UINT32 i = 0; i < before.size(); ++i) VekReadMsixMemory32(node->AdapterHandle, i, &before[i]);
        Console(0x800000 | 0x100000);
        EXPECT_EQ(Run(node, 44), lost ? kInterruptTestFailed : VEK_SUCCESS) << Written();
        if (lost) {
            EXPECT_NE(Written().find("Message Received/Expected 55555555/"), std::string::npos) << Written();
        }
        for (UINT32 i = 0; i < after.size(); ++i) VekReadMsixMemory32(node->AdapterHandle, i, &after[i]);
        EXPECT_EQ(after, before);
        EXPECT_EQ(Run(node, 4), lost ? kInterruptTestFailed : VEK_SUCCESS) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// A function without the MSI capability: the interrupt test has nothing to test and answers 0, sending no message
// (with the capability, it sends its messages).
TEST_F(PraxTests, InterruptTestWithoutAnMsiCapabilityAnswersZero) {
    for (const bool msi : {true, false}) {
        SCOPED_TRACE(msi ? "MSI" : "no MSI");
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", msi ? "" : R"(, "msi": false)");
        ASSERT_NE(node, nullptr);
        Console(0x800000 | 0x100000);
        EXPECT_EQ(Run(node, 4), VEK_SUCCESS) << Written();
        EXPECT_EQ(Written().find("MSI test is unsupported.") == std::string::npos, msi) << Written();
        const std::vector<std::string> log = sim::m402_log(kM402);
        EXPECT_EQ(std::any_of(log.begin(), log.end(), [](const std::string &l) { return l.rfind("irq msi ", 0) == 0; }),
                  msi);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// A table-size field (MSI-X message control bits 10:0) below the node's vector count: the MSI-X test sends
// through size + 1 vectors only, and passes.
TEST_F(PraxTests, MsixTestStopsAtTheTableSizeField) {
    TOSK_ADAPTER_NODE *node = OpenM402("4A9C", R"(, "msix": {"bar": 1, "offset": "0x0", "vectors": 4})");
    ASSERT_NE(node, nullptr);
    ToskSetExtendedInterruptCapabilities(node);  // the node's count, from the family's vector mask
    EXPECT_GT(node->InterruptInfo.MsixVectorCount, 4u);
    Console(0x800000 | 0x100000);
    EXPECT_EQ(Run(node, 44), VEK_SUCCESS) << Written();
    EXPECT_NE(Written().find("4 MSIx vectors enabled by PCI-E 0x72"), std::string::npos) << Written();
    std::set<std::string> vectors;
    for (const std::string &line : sim::m402_log(kM402)) {
        if (line.rfind("irq msix ", 0) == 0) vectors.insert(line.substr(9, line.find(' ', 9) - 9));
    }
    EXPECT_EQ(vectors, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
}

// The board alarms: the fan of the fan-cooled copper card on SDP pin 1, the over-temperature of the copper PHY.
TEST_F(PraxTests, FanAndOverTemperatureAlarms) {
    struct Case {
        const char *Name;
        const char *Device;
        const char *Extra;
        UINT32 Fan, Alarm;
    } cases[] = {
        {"cool fan card", "4AA5", "", VEK_SUCCESS, VEK_SUCCESS},
        {"fan failed", "4AA5", R"(, "faults": {"fan_failed": true})", kFanFailed, kFanFailed},
        {"cool copper card", "4AA4", "", VEK_NOT_IMPLEMENTED, VEK_SUCCESS},
        {"overheated copper PHY", "4AA4", R"(, "faults": {"phy_overtemp": true})", VEK_NOT_IMPLEMENTED, kOverheated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402(c.Device, c.Extra);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(ToskTestFanFailure(node), c.Fan);
        EXPECT_EQ(ToskCheckHwAlarm(node), c.Alarm);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The NVM test: word 0 holds the size (bits 11:8, 5 for 2048 words) and the signature bits 7:6, which must read 01;
// the SPI EEPROM of the m402 runs no write test.
TEST_F(PraxTests, EepromSignatureOfWordZero) {
    for (const UINT16 word0 : {UINT16{0x0540}, UINT16{0x05C0}}) {
        SCOPED_TRACE(word0);
        ToskFreeAdapterList(&list_);
        std::vector<uint16_t> words = sim::builtin_nvm_image("m402-byte-reversed-vpd");
        words[0x3F] = static_cast<uint16_t>(words[0x3F] - word0);
        words[0] = word0;
        const std::filesystem::path nvm =
            std::filesystem::temp_directory_path() / ("prax-eeprom-" + std::to_string(::getpid()) + ".bin");
        std::ofstream(nvm, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
        std::string function = M402();
        const std::string from = "builtin:m402-byte-reversed-vpd";
        function.replace(function.find(from), from.size(), nvm.string());
        TOSK_ADAPTER_NODE *node = Open(function, kTxRxFlags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Run(node, 1), word0 == 0x0540 ? VEK_SUCCESS : kUnconfigured);
        ToskFreeAdapterList(&list_);
        std::ifstream in(nvm, std::ios::binary);
        std::vector<uint16_t> left(words.size());
        in.read(reinterpret_cast<char *>(left.data()), 2 * left.size());
        EXPECT_EQ(left, words);  // the test writes nothing
        std::filesystem::remove(nvm);
    }
}

// The external loopback runs only the speeds the port has and the caller counted: without a count at any of them,
// or with only a 10 Mb/s count on a port without 10 Mb/s, nothing runs and the answer is 1.
TEST_F(PraxTests, ExternalLoopbackWithoutARunnableSpeedAnswersOne) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    VEK_SPEED_DUPLEX capabilities = static_cast<VEK_SPEED_DUPLEX>(0);
    VekGetLinkCapabilities(node->AdapterHandle, &capabilities);
    ASSERT_EQ(static_cast<UINT32>(capabilities) & 0x2, 0u);
    CHAR text[80] = "left";
    UINT32 stop = 0;
    UINT32 none[5] = {0, 0, 0, 0, 0}, only10[5] = {100, 0, 0, 0, 0};
    EXPECT_EQ(_ToskPraxExternalLoopbackTest(node, nullptr, text, &stop), 1u);
    EXPECT_EQ(_ToskPraxExternalLoopbackTest(node, none, text, &stop), 1u);
    EXPECT_STREQ(text, "left");
    EXPECT_EQ(_ToskPraxExternalLoopbackTest(node, only10, text, &stop), 1u);
    EXPECT_STREQ(text, "");
}

// The loopback engine under the MAC loopback test (50000 frames: a budget of ten retries): one frame lost inside the
// MAC's loop (the 20000th) restarts the adapter and the run passes on the next try; every 3000th frame lost
// exhausts the budget and the test fails with the missing frame. After a restart the run sends only the frames still
// to send: a frame lost now and then (every 30000th) costs one retry, and the run ends at 50000 frames sent instead
// of sending a whole 50000 more and losing one of them past the count.
TEST_F(PraxTests, MacLoopbackRetriesALostFrameWithinItsBudget) {
    struct Case {
        const char *Name;
        const char *Faults;
        UINT32 Status;
        size_t Retries;
        bool Exhausted;
    };
    const Case cases[] = {
        {"one frame lost", R"("mac_loopback_drop_every": 20000, "mac_loopback_drop_count": 1)", VEK_SUCCESS, 1, false},
        {"every 3000th lost", R"("mac_loopback_drop_every": 3000)", 0xC5DB7014u, 11, true},
        {"every 30000th lost", R"("mac_loopback_drop_every": 30000)", VEK_SUCCESS, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", std::string(R"(, "faults": {)") + c.Faults + "}");
        ASSERT_NE(node, nullptr);
        Console(0x900000);
        EXPECT_EQ(Run(node, 5), c.Status);
        const std::string written = Written();
        EXPECT_EQ(Count(written, "_ToskPraxLoopback - retry "), c.Retries);
        EXPECT_NE(written.find("_ToskPraxLoopback - retry 1 of 10 after a lost frame"), std::string::npos);
        EXPECT_EQ(written.find("too many times a packet was expected and not received.") != std::string::npos,
                  c.Exhausted);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The DCE arbiter test (slot 55) sends each traffic class on its arbiter's queue and expects it back on queue 16 x class:
// a card that takes every frame into traffic class 0 misroutes class 1 and fails the frame with the test's line.
TEST_F(PraxTests, DceArbiterTestFailsAFrameOnTheWrongQueue) {
    struct Case {
        const char *Name;
        const char *Extra;
        UINT32 Status;
        bool Line;
    };
    const Case cases[] = {
        {"healthy", "", VEK_SUCCESS, false},
        {"receive priority map ignored", R"(, "faults": {"rx_up2tc_ignored": true})", 0x45DB701Au, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", c.Extra);
        ASSERT_NE(node, nullptr);
        Console(0x900000);
        UINT32 stop = 0;
        EXPECT_EQ(ToskTestDceArbiters(node, nullptr, &stop), c.Status);
        EXPECT_EQ(Written().find("Packet was not received on expected queue in DCE arbiter test.") != std::string::npos,
                  c.Line);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The external loopback of the discrete m404, whose copper PHY loops on its line side: through a loopback plug the
// 1 Gb/s and 10 Gb/s runs pass with every frame back; a frame the plug's wire loses (the 70th, the 10 Gb/s run's
// 20th) fails that attempt and the next one passes; without a plug each speed fails after its five attempts with
// the link missing and the report naming the speed; the stop flag raised by a timer on virtual time cancels the
// run under way. The PHY's loopback is off afterwards and the access log is clean.
TEST_F(PraxTests, M404ExternalLoopbackRunsThroughAPlugOnly) {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    words[0] = 0x0040;  // bank 0 valid
    const std::filesystem::path flash =
        std::filesystem::temp_directory_path() / ("prax-external-" + std::to_string(::getpid()) + ".bin");
    constexpr const char *kPlug = R"("link_partner": "plug", "wire": "plug")";
    constexpr const char *kPartner = R"("link_partner": {})";
    constexpr const char *kLossyPlug = R"("link_partner": "plug", "wire": {"plug": true, "drop_every": 70})";
    struct Case {
        const char *Name;
        const char *Partner;
        UINT64 StopAtMs;  // 0: never
        UINT32 Status;
        const char *Report;
        size_t Received;
    };
    const Case cases[] = {
        {"a plug", kPlug, 0, VEK_SUCCESS, "", 100},
        {"a frame lost on the way", kLossyPlug, 0, VEK_SUCCESS, "", 50 + 19 + 50},
        {"a partner, no plug", kPartner, 0, 0xC5DA2008u, "External Loopback Test failed loopback at 1000Mbps.\n", 0},
        {"stopped during 1 Gb/s", kPartner, 2000, 0x45DB6004u,
         "External Loopback Test cancelled by user during 1000Mbps test.\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
        TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": "4AD0",
            "model": "m404", "flash": {"chip": "family128k", "image": ")" + flash.string() + R"("},
            "firmware": {"fwsm": "0x8000"}, "bars": [{"type": "mem64", "size": "0x80000"},
            {"type": "mem64", "size": "0x4000"}], )" + c.Partner + "}",
                                       kTxRxFlags);
        ASSERT_NE(node, nullptr);
        size_t received = 0;
        sim::m402_rings(kM402).subscribe([&received](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Received) ++received;
        });
        UINT32 stop = 0;
        if (c.StopAtMs != 0) sim::platform().clock.schedule_in(c.StopAtMs * 1000000ull, [&stop] { stop = 1; });
        UINT32 counts[5] = {0, 0, 50, 0, 50};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 8, &stop, counts, report), c.Status);
        EXPECT_STREQ(report, c.Report);
        EXPECT_EQ(received, c.Received);
        EXPECT_EQ(sim::m402_phy(kM402).peek(1, 0xE400) & 0x8000, 0);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
    ReleaseListAndMachine(&list_);
    std::filesystem::remove(flash);
}

// The SFP+ card's external loopback runs through a loopback plug in the cage: the plug carries the MAC's signal at
// whatever rate the MAC runs. The link reset sets no speed while a loopback is asked for, so an optic of two rates
// keeps the rate select where the reset left it (low, 1 Gb/s) under the MAC's 10 Gb/s mode and links at no speed,
// even with its fibre looped back; an optic with a partner and no plug links, but nothing comes back.
TEST_F(PraxTests, M402SfpExternalLoopbackRunsThroughALoopbackPlugModule) {
    constexpr const char *kPlug = R"("link_partner": "plug", "wire": "plug")";
    struct Case {
        const char *Name;
        const char *Module;
        const char *Partner;
        UINT32 Status;
        const char *Report;
        size_t Received;
    };
    const Case cases[] = {
        // The plug's module is of one rate: the port's capabilities are 10 Gb/s only, one run.
        {"a loopback plug module", "loopback_plug", kPlug, VEK_SUCCESS, "", 50},
        // Two rates: a run at 1 Gb/s first, which finds no link.
        {"a dual-rate optic, its fibre looped", "dual_rate_sr", kPlug, 0xC5DA2008u,
         "External Loopback Test failed loopback at 1000Mbps.\n", 0},
        // The link is up, the frames go out and none comes back.
        {"an optic to a partner, no plug", "sr", R"("link_partner": {})", 0xC5DB7014u,
         "External Loopback Test failed loopback at 10000Mbps.\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node =
            OpenM402("4AA6", std::string(R"(, "module": ")") + c.Module + R"(", )" + c.Partner);
        ASSERT_NE(node, nullptr);
        size_t received = 0;
        sim::m402_rings(kM402).subscribe([&received](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Received) ++received;
        });
        UINT32 stop = 0;
        UINT32 counts[5] = {0, 0, 50, 0, 50};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 8, &stop, counts, report), c.Status);
        EXPECT_STREQ(report, c.Report);
        EXPECT_EQ(received, c.Received);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
    ReleaseListAndMachine(&list_);
}

// The SoC variants' SFP ports, opened and not started, through a loopback plug module: the port's capabilities are
// the plug's 10 Gb/s alone (one run, no 1 Gb/s run the plug cannot link at), and the link reset into external
// loopback sets up the internal link, which nothing else brings up on these ports.
TEST_F(PraxTests, SocSfpExternalLoopbackRunsAtTheModulesSpeedThroughALoopbackPlug) {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    words[0] = 0x0040;  // bank 0 valid
    const std::filesystem::path flash =
        std::filesystem::temp_directory_path() / ("prax-soc-sfp-" + std::to_string(::getpid()) + ".bin");
    struct Case {
        const char *Model;
        const char *Device;
        const char *Selector;  // NW_MNG_IF_SEL as the card's firmware sets it
    };
    const Case cases[] = {{"m404x", "4AE6", "0x0"}, {"m404a", "4AF6", "0x0"}, {"m404a", "4AF4", "0x290020FB"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Device);
        ToskFreeAdapterList(&list_);
        std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
        TOSK_ADAPTER_NODE *node = Open(std::string(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": ")") +
                                           c.Device + R"(", "model": ")" + c.Model +
                                           R"(", "flash": {"chip": "family128k", "image": ")" + flash.string() +
                                           R"("}, "firmware": {"fwsm": "0x8000", "nw_mng_if_sel": ")" + c.Selector +
                                           R"("}, "bars": [{"type": "mem64", "size": "0x80000"},
            {"type": "mem64", "size": "0x4000"}], "module": "loopback_plug", "link_partner": "plug", "wire": "plug"})",
                                       kTxRxFlags);
        ASSERT_NE(node, nullptr);
        size_t received = 0;
        sim::m402_rings(kM402).subscribe([&received](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Received) ++received;
        });
        UINT32 stop = 0;
        sim::platform().clock.schedule_in(10000 * 1000000ull, [&stop] { stop = 1; });
        UINT32 counts[5] = {0, 0, 50, 0, 50};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 8, &stop, counts, report), VEK_SUCCESS);
        EXPECT_STREQ(report, "");
        EXPECT_EQ(received, 50u);
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
    ReleaseListAndMachine(&list_);
    std::filesystem::remove(flash);
}

// DMA coalescing on the fourth generation's SoC-x: 100 frames in MAC loopback with the coalescing control's bit 31
// set while they go (their pacing from the control's low bits), and the control as found afterwards.
TEST_F(PraxTests, DmaCoalescingPutsItsControlBack) {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    words[0] = 0x0040;  // bank 0 valid
    const std::filesystem::path flash =
        std::filesystem::temp_directory_path() / ("prax-dmac-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
    TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": "4AE0", "model": "m404x",
        "flash": {"chip": "family128k", "image": ")" + flash.string() + R"("},
        "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}]})",
                                   kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(VekWriteMacRegister32(node->AdapterHandle, 0x2400, 0x10), VEK_SUCCESS);  // a pacing of its own
    EXPECT_EQ(_ToskM404TestDmac(node), VEK_SUCCESS);
    UINT32 control = 0;
    VekReadMacRegister32(node->AdapterHandle, 0x2400, &control);
    EXPECT_EQ(control, 0x10u);
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    ReleaseListAndMachine(&list_);
    std::filesystem::remove(flash);
}

// A register that holds a stuck bit fails the matrix and is named; a matrix that cannot be built whole does not
// run at all.
TEST_F(PraxTests, RegisterTestNamesAStuckRegisterAndRefusesAPartialMatrix) {
    TOSK_ADAPTER_NODE *node = OpenM402("4A9C", R"(, "faults": {"stuck_bit": {"offset": 17048, "bits": 8}})");
    ASSERT_NE(node, nullptr);
    UINT32 failing = 0;
    EXPECT_EQ(_ToskPraxm402TestAdapterRegisters(node, &failing, nullptr), kRegisterTestFailed);
    EXPECT_EQ(failing, 0x4298u);
    EXPECT_EQ(node->RegisterScript, nullptr);

    g_refused_size = sizeof(TOSK_REGISTER_SCRIPT_NODE);
    failing = 7;
    const VEK_STATUS refused = _ToskPraxm402TestAdapterRegisters(node, &failing, nullptr);
    g_refused_size = 0;
    EXPECT_EQ(refused, VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(failing, 0u);
    EXPECT_EQ(node->RegisterScript, nullptr);
}

// The loopback engine refuses a mode the link cannot give.
TEST_F(PraxTests, LoopbackEngineRefusesAModeItCannotEstablish) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    TOSK_TXRX_PARAMETERS *params = Params();
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    settings.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(0x77);
    UINT32 stop = 0;
    EXPECT_EQ(_ToskPraxLoopback(node, params, &settings, nullptr, 0, nullptr, &stop), kLoopbackSetupError);
    VekStopAdapter(node->AdapterHandle);
}

// The 5-tuple filters of the generic tuple test: priority, mask and protocol by index.
TEST_F(PraxTests, TupleFiltersOfTheGenericTest) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    const UINT32 count = VekGetFilterCount(node->AdapterHandle, VEK_HW_FILTER_TYPE_TUPLE);
    ASSERT_GE(count, 2u);
    std::vector<VEK_5TUPLE_FILTER_INFO> filters(count);
    VEK_5TUPLE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.FilterInfo = filters.data();
    _ToskPraxConfigureTupleFiltersForTest(node, &info);
    EXPECT_EQ(filters[0].Priority, 1);
    EXPECT_EQ(filters[0].Mask, 0x10);
    EXPECT_EQ(filters[0].ProtocolType, 0);
    EXPECT_EQ(filters[1].Priority, 2);
    EXPECT_EQ(filters[1].Mask, 0x0F);
    EXPECT_EQ(filters[1].ProtocolType, 2);
    EXPECT_EQ(info.DefaultQueue[2], filters[1].RxQueue);
    EXPECT_EQ(filters[2].Mask, 0x0D);
    EXPECT_EQ(info.PacketType.ProtocolMask, 7);
    EXPECT_EQ(info.DeleteAll, TRUE);
}

// The SCTP check: the CRC 8 bytes into the SCTP header, after the SIA header when SIA is on; a position the
// registers put beyond the frame buffer is no pass.
TEST_F(PraxTests, SctpCheckReadsTheCrcWhereTheHeadersPutIt) {
    TOSK_ADAPTER_NODE *node = OpenM402();
    ASSERT_NE(node, nullptr);
    VEK_ADAPTER_STRUCTURE *adapter = _VekHandleToStructurePtr(node->AdapterHandle);
    const VEK_OFFLOAD_CAPABILITIES saved = adapter->OffloadInfo.EnabledOffload;
    std::vector<UINT8> frame(16384, 0);
    const UINT32 crc = 0x1A2B3C4D;
    auto put = [&](UINT32 At) {
        std::fill(frame.begin(), frame.end(), 0);
        for (UINT32 i = 0; i < 4; ++i) frame[At + i] = static_cast<UINT8>(crc >> (24 - 8 * i));
    };
    adapter->OffloadInfo.EnabledOffload = VEK_OFFLOAD_SCTP_TX_CHECKSUM;
    put(34 + 8);
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20, crc, frame.data(), FALSE), VEK_SUCCESS);
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20 | 0x40000000, crc, frame.data(), FALSE),
              kFailedValidation);
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0, 0x20, crc, frame.data(), FALSE), kFailedValidation);
    adapter->OffloadInfo.EnabledOffload =
        static_cast<VEK_OFFLOAD_CAPABILITIES>(VEK_OFFLOAD_SCTP_TX_CHECKSUM | VEK_OFFLOAD_SIA);
    const UINT32 sia = _ToskPraxSctpHeaderOffset(node, VEK_OFFLOAD_SIA);
    EXPECT_EQ(sia, 20 + _ToskGetCtsSiaHeaderLength(node, VEK_OFFLOAD_SIA));
    if (sia + 12 <= frame.size()) {
        put(sia + 8);
        EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20, crc, frame.data(), FALSE), VEK_SUCCESS);
    } else {
        EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20, crc, frame.data(), FALSE), kFailedValidation);
    }
    // The receive check: the error bit as the sender asked.
    adapter->OffloadInfo.EnabledOffload = saved;
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20 | 0x40000000, 0, nullptr, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20, 0, nullptr, TRUE), kFailedValidation);
    EXPECT_EQ(_ToskPraxValidateSctpTxRxOffload(node, 0x400, 0x20, 0, nullptr, FALSE), VEK_SUCCESS);
}

// The FIFO test (the generic pattern walk, then the memory-shorts walk and the ECC check): a bit of the packet
// buffer that always reads 1 fails it with the memory-test status, naming the dword it was found in.
TEST_F(PraxTests, FifoTestNamesTheDwordOfAStuckPacketBufferBit) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck bit" : "healthy");
        ToskFreeAdapterList(&list_);
        // Bit 8 of dword 31: 31 * 32 + 8.
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", stuck ? R"(, "faults": {"pb_stuck_bit": 1000})" : "");
        ASSERT_NE(node, nullptr);
        Console(0x900000);
        EXPECT_EQ(Run(node, 2), stuck ? 0xC5DB8009u : VEK_SUCCESS) << Written();
        EXPECT_EQ(Written().find("DWORD 31 ReadValue 0x5a5a5b5a") != std::string::npos, stuck) << Written();
        // The memory-shorts walk on its own (the FIFO test's second part) names the same dword.
        Console(0x900000);
        UINT32 stop = 0;
        EXPECT_EQ(_ToskPraxTestMemoryShorts(node, &stop), stuck ? 0xC5DB8009u : VEK_SUCCESS) << Written();
        EXPECT_EQ(Written().find("DWORD offset 31 in FIFO") != std::string::npos, stuck) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The SoC-x card's NVM autoload check: firmware that loaded its image (FWSM bit 15, nothing else of the mask) and
// one reset counted pass; a firmware status without the loaded image fails as a register test, naming FWSM.
TEST_F(PraxTests, NvmAutoloadChecksTheFirmwareStatus) {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    words[0] = 0x0040;  // bank 0 valid
    const std::filesystem::path flash =
        std::filesystem::temp_directory_path() / ("prax-autoload-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
    for (const char *fwsm : {"0x8000", "0x0000", "0x8040"}) {
        SCOPED_TRACE(fwsm);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": "4AE0", "model": "m404x",
            "flash": {"chip": "family128k", "image": ")" + flash.string() + R"("}, "firmware": {"fwsm": ")" + fwsm + R"("},
            "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}]})",
                                       kTxRxFlags);
        ASSERT_NE(node, nullptr);
        const bool good = std::string(fwsm) == "0x8000";
        Console(0x900000);
        EXPECT_EQ(Run(node, 64), good ? VEK_SUCCESS : kRegisterTestFailed) << Written();
        EXPECT_EQ(Written().find("FWSM register autoload failed!") != std::string::npos, !good) << Written();
        EXPECT_EQ(Written().find("FWRESETCNT"), std::string::npos) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
    ReleaseListAndMachine(&list_);
    std::filesystem::remove(flash);
}

// The IOV mailbox check: 0xDEADBEEF posted to VF 0's buffer comes back whole on a healthy m402; a buffer never
// granted or writes that are lost fail with the missing-frame status, and no stale word passes for the message.
// With VF 0's driver echoing, the word the PF reads back is the VF's answer: the VF took the buffer, acknowledged
// and posted the message back between the PF's post and its read.
TEST_F(PraxTests, IovMailboxRoundTripOfVfZero) {
    const struct {
        const char *Name, *Faults, *Line;
        VEK_STATUS Status;
    } cases[] = {
        {"healthy", "", nullptr, VEK_SUCCESS},
        {"echoed by VF 0", R"(, "faults": {"vf_echo": true})", nullptr, VEK_SUCCESS},
        {"echo of lost writes", R"(, "faults": {"vf_echo": true, "mbx_drop_writes": true})",
         "Received nothing or 0x00000000 instead of 0xDEADBEEF", 0xC5DB7014},
        {"never granted", R"(, "faults": {"mbx_lock_never": true})", "Message could not be written to virtual function 0",
         0xC5DB7014},
        {"writes lost", R"(, "faults": {"mbx_drop_writes": true})", "Received nothing or 0x00000000 instead of 0xDEADBEEF",
         0xC5DB7014},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", c.Faults);
        ASSERT_NE(node, nullptr);
        Console(0x900000);
        UINT32 stop = 0;
        EXPECT_EQ(_ToskPraxTestIovMailbox(node, nullptr, &stop), c.Status) << Written();
        if (c.Line != nullptr) {
            EXPECT_NE(Written().find(c.Line), std::string::npos) << Written();
        }
        const std::vector<std::string> log = sim::m402_log(kM402);
        EXPECT_EQ(std::count(log.begin(), log.end(), "mbx pf post vf 0 0xDEADBEEF"), c.Status == VEK_SUCCESS ? 1 : 0);
        std::vector<std::string> mailbox;
        for (const std::string &line : log) {
            if (line.rfind("mbx ", 0) == 0) mailbox.push_back(line);
        }
        if (std::string(c.Faults).find("vf_echo") != std::string::npos) {
            const std::string word = c.Status == VEK_SUCCESS ? "0xDEADBEEF" : "0x00000000";
            std::vector<std::string> expected = {"mbx pf lock vf 0"};
            if (c.Status != VEK_SUCCESS) expected.push_back("mbx pf write vf 0 dropped");
            expected.insert(expected.end(), {"mbx pf post vf 0 " + word, "mbx vf 0 lock", "mbx vf 0 ack",
                                             "mbx vf 0 post " + word, "mbx pf lock vf 0", "mbx pf ack vf 0"});
            EXPECT_EQ(mailbox, expected);
        } else {
            EXPECT_EQ(std::count(log.begin(), log.end(), "mbx vf 0 post 0xDEADBEEF"), 0);
        }
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// ---- The third generation's emulated NVM ----------------------------------------------------------------------------

// A sealed third-generation flash: bank 0 valid, LAN sections with a station address, the boot-agent word 0x30 set.
std::vector<uint16_t> M403Flash() {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0x0040;
    words[0x09] = 0x60;
    words[0x0A] = 0x68;
    words[0x30] = 0x1357;
    for (uint16_t s : {0x60, 0x68}) {
        words[s] = 3;
        words[s + 1] = 0x1B02;
        words[s + 2] = 0x9E21;
        words[s + 3] = static_cast<uint16_t>(0x4052 + (s - 0x60) * 0x20);
    }
    words[0x3F] = testsupport::SealWord(words, 0x3F, testsupport::kM403SealPointers);
    return words;
}

class PraxNvmTests : public PraxTests {
  protected:
    void SetUp() override {
        flash_ = std::filesystem::temp_directory_path() / ("prax-m403-nvm-" + std::to_string(::getpid()) + ".bin");
        WriteFlash(M403Flash());
    }
    void TearDown() override {
        PraxTests::TearDown();
        std::filesystem::remove(flash_);
    }
    void WriteFlash(const std::vector<uint16_t> &Words) const {
        std::ofstream(flash_, std::ios::binary).write(reinterpret_cast<const char *>(Words.data()), 2 * Words.size());
    }
    std::vector<uint16_t> FlashNow() const {
        std::vector<uint16_t> words(0x10000);
        std::ifstream(flash_, std::ios::binary).read(reinterpret_cast<char *>(words.data()), 2 * words.size());
        return words;
    }
    static std::vector<uint16_t> Bank(const std::vector<uint16_t> &Flash, unsigned Number) {
        return std::vector<uint16_t>(Flash.begin() + Number * 0x1000, Flash.begin() + (Number + 1) * 0x1000);
    }
    // The m403 (revision `Revision`) on the flash file, with `Faults` (a JSON object's members).
    TOSK_ADAPTER_NODE *OpenM403(const std::string &Faults = "", const std::string &Revision = "0x01") {
        return Open(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": "4AC0", "model": "m403", "revision": ")" +
                        Revision + R"(", "flash": {"chip": "family128k", "image": ")" + flash_.string() +
                        R"("}, "faults": {)" + Faults +
                        R"(}, "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}]})",
                    kTxRxFlags);
    }
    static std::vector<std::string> BankLines() {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kM402)) {
            if (line.rfind("shadow ram bank ", 0) == 0 || line.rfind("eewr 0x0030", 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    std::filesystem::path flash_;
};

// The EEPROM test on the m403's emulated NVM runs the write test: 0xDEAD into word 0x30 and committed, then the old
// word and committed again. Each commit moves the shadow RAM to the other bank, so the NVM ends in the bank it
// started in, every word as before, and the bank that held 0xDEAD is retired.
TEST_F(PraxNvmTests, M403WriteTestLeavesEveryWordOfTheNvmAsBefore) {
    const std::vector<uint16_t> before = FlashNow();
    TOSK_ADAPTER_NODE *node = OpenM403();
    ASSERT_NE(node, nullptr);
    VEK_EEPROM_INFORMATION *info = VekGetEepromInfo(node->AdapterHandle);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->Type, VEK_EEPROM_EMULATED);
    Console(0x900000);
    EXPECT_EQ(Run(node, 1), VEK_SUCCESS) << Written();
    EXPECT_EQ(BankLines(), (std::vector<std::string>{"eewr 0x0030 0xDEAD", "shadow ram bank 1", "eewr 0x0030 0x1357",
                                                     "shadow ram bank 0"}));
    std::vector<UINT16> shadow(0x1000);
    ASSERT_EQ(VekReadEepromBuffer16(node->AdapterHandle, 0, 0x1000, shadow.data()), VEK_SUCCESS);
    EXPECT_EQ(shadow, Bank(before, 0));
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    ToskFreeAdapterList(&list_);
    const std::vector<uint16_t> after = FlashNow();
    EXPECT_EQ(Bank(after, 0), Bank(before, 0));  // every word of the NVM
    EXPECT_EQ(after[0x1000] & 0xC0, 0u);          // the bank that held the test word is not valid
    EXPECT_EQ(after[0x1030], 0xDEAD);
    EXPECT_TRUE(std::equal(after.begin() + 0x2000, after.end(), before.begin() + 0x2000));
}

// The shadow-RAM test commits twice: the bank (EEC bit 25) moves to the other one and back, without a warning; on
// revision 0, whose commits write the bank the shadow RAM came from, the first commit's warning and still a pass
// (the second commit's bank equals the first); a flash update that never completes fails the first commit with the
// flash status.
TEST_F(PraxNvmTests, ShadowRamCommitsToggleTheBankAndAFailedCommitFailsTheFlashTest) {
    const struct {
        const char *Name, *Faults, *Revision;
        VEK_STATUS Status;
        std::vector<std::string> Banks, Lines;
        bool Warned;
    } cases[] = {
        {"revision 1", "", "0x01", VEK_SUCCESS, {"shadow ram bank 1", "shadow ram bank 0"}, {}, false},
        {"revision 0", "", "0x00", VEK_SUCCESS, {}, {}, true},
        {"update never done", R"("flash_update_stuck": true)", "0x01", 0xC5DB8015u, {},
         {"Shadow RAM test failed: First Shadow RAM commit failed!"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        WriteFlash(M403Flash());
        TOSK_ADAPTER_NODE *node = OpenM403(c.Faults, c.Revision);
        ASSERT_NE(node, nullptr);
        UINT32 eec = 0;
        ASSERT_EQ(VekReadMacRegister32(node->AdapterHandle, 0x10010, &eec), VEK_SUCCESS);
        EXPECT_EQ(eec & 0x02000000u, 0u);
        Console(0x900000 | 0x100000);
        EXPECT_EQ(Run(node, 49), c.Status) << Written();
        EXPECT_EQ(BankLines(), c.Banks);
        const std::vector<std::string> log = sim::m402_log(kM402);
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), "flash update")),
                  c.Status == VEK_SUCCESS ? 2u : 1u);
        for (const std::string &line : c.Lines) EXPECT_NE(Written().find(line), std::string::npos) << Written();
        EXPECT_EQ(Written().find("Shadow RAM bank haven't changed for first commit!") != std::string::npos, c.Warned);
        EXPECT_EQ(Written().find("Shadow RAM bank haven't changed for second commit!"), std::string::npos);
        ASSERT_EQ(VekReadMacRegister32(node->AdapterHandle, 0x10010, &eec), VEK_SUCCESS);
        EXPECT_EQ(eec & 0x02000000u, 0u);  // back in bank 0 (or never moved)
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
    }
}

// The FCoE transmit CRC: the back end's own test (slot 74, no dispatcher id) sends both passes' frames without their
// trailer and finds the FC CRC the card appended where the trailer begins; the generic FCoE test (39) finds it too, on
// the queue each frame's exchange id picks. A card that appends a wrong CRC, or none, fails both with the CRC lines;
// the back end's test hands back the packet context it found.
TEST_F(PraxTests, FcoeFramesComeBackWithTheCrcTheCardAppended) {
    const struct {
        const char *Name, *Faults;
        VEK_STATUS Status;
    } cases[] = {
        {"healthy", "", VEK_SUCCESS},
        {"a wrong FC CRC", R"(, "faults": {"tx_bad_checksum": true})", kFailedValidation},
        {"no FC CRC", R"(, "faults": {"tx_no_checksum": true})", kFailedValidation},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = OpenM402("4A9C", c.Faults);
        ASSERT_NE(node, nullptr);
        TOSK_TXRX_PARAMETERS *params = Params();
        params->EnableOffloads = VEK_OFFLOAD_FCOE_TX_CRC;
        params->AcceptBroadcastPackets = TRUE;
        params->GenerateRandomPacketSize = TRUE;
        params->MinRandomPacketSize = 64;
        params->MaxRandomPacketSize = 1008;
        const UINT16 context = node->AdapterHandle->PacketContextInfo.PacketType;
        Console(0x900000);
        UINT32 stop = 0;
        EXPECT_EQ(_ToskPraxTestFcoeTxCrcOffload(node, params, nullptr, &stop), c.Status) << Written();
        EXPECT_EQ(Written().find("Fcoe Crc does not match") != std::string::npos, c.Status != VEK_SUCCESS) << Written();
        EXPECT_EQ(node->AdapterHandle->PacketContextInfo.PacketType, context);
        Console(0x900000);
        EXPECT_EQ(Run(node, 39), c.Status) << Written();
        EXPECT_EQ(Written().find("Fcoe Crc does not match") != std::string::npos, c.Status != VEK_SUCCESS) << Written();
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
        _VekFreeMemory(params_, __FILE__, __LINE__);
        params_ = nullptr;
    }
}

}  // namespace

}  // namespace diag_prax_d_tests_test
