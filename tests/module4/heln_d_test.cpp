// Module 4's back end on the simulated "m901": the list and default loopback of a 10 Gb and a CX4 port, the tests
// it answers through ToskPerformDiagnosticTest, the EEPROM test against a changed image, and the fast transmit-and-
// receive path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "heln.h"
#include "heln_d.h"
#include "m901.h"
#include "refusedalloc.h"
#include "tosktests.h"
#include "vekcodes.h"

namespace module4_heln_d_test {

namespace {

constexpr const char *kPort = "0000:06:00.0";

class HelnBackEnd : public backendtest::BackEnd {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("heln-d-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        backendtest::BackEnd::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Port 0 of an m901 with its PHY ("10g" or "cx4", the image naming the same type), wire and faults, a written
    // flash, opened for transmit and receive.
    TOSK_ADAPTER_NODE *Port(const char *Phy, const char *Wire = "capture", const std::string &Faults = "") {
        sim::M901Image image;
        if (std::string(Phy) == "cx4") image.phy_type[0] = 1;
        const std::vector<uint16_t> words = sim::m901_image(image);
        const std::string nvm = (dir_ / "nvm.bin").string(), flash = (dir_ / "flash.bin").string();
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        std::vector<char> bytes(0x100000, static_cast<char>(0xFF));
        std::fill(bytes.begin(), bytes.begin() + 16, static_cast<char>(0x5A));
        std::ofstream(flash, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return Open(std::string(R"({"location": "0000:06:00.0", "vendor": "1678", "device": "4402",
                     "subsystem_vendor": "1678", "subsystem_device": "0012", "model": "m901", "nvm": ")") +
                        nvm + R"(", "phy": ")" + Phy + R"(", "wire": )" + (Wire[0] == '{' ? std::string(Wire) : "\"" + std::string(Wire) + "\"") +
                        R"(, "flash": {"chip": "heln1m", "image": ")" + flash +
                        R"("}, "bars": [{"type": "mem32", "size": "0x1000"}])" +
                        (Faults.empty() ? "" : ", \"faults\": {" + Faults + "}") + "}",
                    backendtest::kTxRxFlags);
    }
    static std::vector<UINT32> List(TOSK_ADAPTER_NODE *Node) {
        UINT32 ids[16] = {};
        UINT32 count = 16;
        EXPECT_EQ(Node->FunctionTable.ToskFuncGetSupportedTests(Node, &count, ids), VEK_SUCCESS);
        return std::vector<UINT32>(ids, ids + count);
    }
    static VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id, void *Argument = nullptr) {
        UINT32 stop = 0;
        CHAR report[HELN_REPORT_BYTES] = {};
        return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, Argument, report);
    }
    static void ExpectNoProblems() {
        EXPECT_TRUE(sim::m901_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m901_log_problems(kPort));
    }

    std::filesystem::path dir_;
};

TEST_F(HelnBackEnd, EachPortListsItsTestsAndDefaultLoopback) {
    const struct {
        const char *Phy;
        std::vector<UINT32> Ids;
        UINT32 DefaultMode;
    } cases[] = {{"10g", {6, 17, 1, 12}, VEK_LOOPBACK_MODE_PHY}, {"cx4", {8, 1, 12}, VEK_LOOPBACK_MODE_EXTERNAL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Phy);
        TOSK_ADAPTER_NODE *node = Port(c.Phy);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(List(node), c.Ids);
        EXPECT_EQ(node->DefaultLoopbackMode, c.DefaultMode);
        UINT32 pending = 1;
        _ToskHelnPendingSlots(&pending);
        EXPECT_EQ(pending, 0u);
        TearDown();
        SetUp();
    }
}

// The CX4 port loops back only through a plug; its preconfigured loopback has no mode to run.
TEST_F(HelnBackEnd, TheCx4PortLoopsBackThroughAPlugOnly) {
    UINT32 counts[4] = {10, 10, 10, 10};  // per speed: 10, 100, 1000 Mb/s and 10 Gb/s
    const struct {
        const char *Wire;
        UINT32 Id;
        VEK_STATUS Expected;
    } cases[] = {
        {"plug", 8, VEK_SUCCESS},
        {"capture", 8, TOSK_STATUS_EXTERNAL_LOOPBACK_FAILED},
        {"plug", 17, VEK_NOT_IMPLEMENTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Wire) + " " + std::to_string(c.Id));
        TOSK_ADAPTER_NODE *node = Port("cx4", c.Wire);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Run(node, c.Id, c.Id == 8 ? counts : nullptr), c.Expected);
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
}

// The EEPROM test checks the software section's checksum and every section's signature.
TEST_F(HelnBackEnd, TheEepromTestFindsAChangedWordOrSignature) {
    const struct {
        const char *What;
        UINT32 Section;
        UINT32 Offset;  // from the section's start; none: the image as made
    } cases[] = {{"as made", 0, 0}, {"software word", heln_section_sw, 10}, {"FN signature", heln_section_fn, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        TOSK_ADAPTER_NODE *node = Port("10g");
        ASSERT_NE(node, nullptr);
        if (c.Section != 0) {
            const UINT32 word = _VekHelnGetEepromSectionStartOffset(node->AdapterHandle, c.Section) + c.Offset;
            UINT16 value = 0;
            ASSERT_EQ(VekReadEeprom16(node->AdapterHandle, word, &value), VEK_SUCCESS);
            ASSERT_EQ(VekWriteEeprom16(node->AdapterHandle, word, static_cast<UINT16>(value ^ 0x0101)), VEK_SUCCESS);
        }
        EXPECT_EQ(Run(node, 1), c.Section == 0 ? VEK_STATUS{VEK_SUCCESS} : VEK_STATUS{TOSK_STATUS_EEPROM_TEST_FAILED});
        TearDown();
        SetUp();
    }
}

// The transmit-and-receive test runs the burst path; a transmitter that never sends fails it.
// Frames that leave and never come back fail the fast path as missing, not as a pass.
TEST_F(HelnBackEnd, FramesSentWithNoneBackFailAsNotReceived) {
    // The far host keeps the command packets and sends nothing back.
    TOSK_ADAPTER_NODE *node = Port("10g", R"({"peer": {"role": "commands"}})");
    ASSERT_NE(node, nullptr);
    uint64_t frames = 0;
    sim::m901_count_frames(kPort, &frames);
    TOSK_TXRX_PARAMETERS params{};
    params.PacketsToSend = 8;
    params.PacketSize = 60;
    params.PacketFormat = 0xFFFFFFFFFF020000ull;
    params.VerifyReceiveData = TRUE;
    params.AcceptBroadcastPackets = TRUE;
    UINT32 stop = 0;
    UINT8 destination[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(ToskTestTransmitAndReceive(node, nullptr, destination, 0, nullptr, &stop, params),
              VEK_STATUS{TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED});
    sim::m901_count_frames(kPort, nullptr);
    EXPECT_GT(frames, 0u) << "the frames left";
    ExpectNoProblems();
}

// The statistics slot replaces the node's block (the sanitizer build's leak check sees the old one freed), and a
// refused allocation leaves the node without one rather than with a stale pointer.
TEST_F(HelnBackEnd, TheStatisticsBlockIsReplacedAndARefusedOneLeavesNone) {
    TOSK_ADAPTER_NODE *node = Port("10g");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->FunctionTable.ToskFuncAllocateHwStats(node), VEK_SUCCESS);
    ASSERT_EQ(node->FunctionTable.ToskFuncAllocateHwStats(node), VEK_SUCCESS);
    EXPECT_NE(node->HardwareStats, nullptr);
    g_refused_size = HELN_HW_STATS_SIZE;
    EXPECT_EQ(node->FunctionTable.ToskFuncAllocateHwStats(node), VEK_STATUS{VEK_RESOURCE_ALLOCATION_FAILED});
    g_refused_size = 0;
    EXPECT_EQ(node->HardwareStats, nullptr);
}

TEST_F(HelnBackEnd, TransmitAndReceiveRunsTheBurstPath) {
    for (bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "tx_stall" : "healthy");
        TOSK_ADAPTER_NODE *node = Port("10g", "plug", stall ? R"("tx_stall": true)" : "");
        ASSERT_NE(node, nullptr);
        uint64_t frames = 0;
        sim::m901_count_frames(kPort, &frames);
        TOSK_TXRX_PARAMETERS params{};
        params.PacketsToSend = 64;
        params.PacketSize = 60;
        params.PacketFormat = 0xFFFFFFFFFF020000ull;
        params.VerifyReceiveData = TRUE;
        params.AcceptBroadcastPackets = TRUE;
        UINT32 stop = 0;
        UINT8 destination[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const VEK_STATUS status = ToskTestTransmitAndReceive(node, nullptr, destination, 0, nullptr, &stop, params);
        sim::m901_count_frames(kPort, nullptr);
        if (stall) {
            EXPECT_NE(status, VEK_SUCCESS);
            EXPECT_EQ(frames, 0u);
        } else {
            EXPECT_EQ(status, VEK_SUCCESS);
            // Bursts of 31 (the 32-entry send ring less one), 31 + 31 + 2; a full burst meets 30 posted receive
            // requests, so one frame of each is dropped by the port, and every frame received is checked.
            EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 64u);
            EXPECT_EQ(node->DiagsStats.PacketsReceived, 62u);
            EXPECT_EQ(node->DiagsStats.DataCompareErrors, 0u);
            EXPECT_EQ(frames, 64u + 62u);
        }
        ExpectNoProblems();
        TearDown();
        SetUp();
    }
}

}  // namespace

}  // namespace module4_heln_d_test
