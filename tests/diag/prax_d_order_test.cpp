// The 10 Gb back end's tests one after another on one open adapter: each gives what it gives alone on a fresh
// card. A test sets up what it needs and leaves what it changed as it found it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "m402.h"
#include "pci.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekoffload.h"

namespace diag_prax_d_order_test {

namespace {

using namespace backendtest;

// A card of the third or fourth generation on a flash holding a valid bank 0, with a partner on its wire.
struct Card {
    const char *Model;
    const char *Device;
};
constexpr Card kM403 = {"m403", "4AC0"}, kM404 = {"m404", "4AD0"};

class PraxOrder : public BackEnd {
  protected:
    void SetUp() override {
        flash_ = std::filesystem::temp_directory_path() / ("prax-order-" + std::to_string(::getpid()) + ".bin");
    }
    void TearDown() override {
        BackEnd::TearDown();
        std::filesystem::remove(flash_);
    }
    // A fresh machine with the card, opened for transmit and receive.
    TOSK_ADAPTER_NODE *Fresh(const Card &C) {
        ReleaseListAndMachine(&list_);
        std::vector<uint16_t> words(0x10000, 0xFFFF);
        words[0] = 0x0040;  // bank 0 valid
        std::ofstream(flash_, std::ios::binary).write(reinterpret_cast<const char *>(words.data()), 2 * words.size());
        const std::string firmware = std::string(C.Model) == "m403" ? "" : R"("firmware": {"fwsm": "0x8000"}, )";
        return Open(std::string(R"({"location": "0000:04:00.0", "vendor": "C41A", "device": ")") + C.Device +
                        R"(", "revision": "0x01", "model": ")" + C.Model +
                        R"(", "flash": {"chip": "family128k", "image": ")" + flash_.string() +
                        R"("}, "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}],
                        "link_partner": {}, )" +
                        firmware + R"("wire": {"peer": [{"role": "echo"}, {"role": "commands"}]}})",
                    kTxRxFlags);
    }
    static VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id) {
        UINT32 stop = 0;
        CHAR report[4096] = {};
        return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, nullptr, report);
    }
    // The results of `Ids` run in order on one adapter opened fresh.
    std::vector<VEK_STATUS> InOrder(const Card &C, const std::vector<UINT32> &Ids) {
        std::vector<VEK_STATUS> results;
        TOSK_ADAPTER_NODE *node = Fresh(C);
        if (node == nullptr) return results;
        for (UINT32 id : Ids) results.push_back(Run(node, id));
        return results;
    }
    std::filesystem::path flash_;
};

// Each test after the one that left its state behind on one adapter: the VMDq and RSS test (26) left RSS within
// the pools in the receive arrangement (0x5818) and the RSS record at two queues a pool; the arbiter test (25) left
// its traffic-class arrangement and transmit enables, which the RSS set-up ORed its own into; the BCN test (36) left
// the EtherType filters' queue registers on queue 127, where time sync's filter 0 then sent its frames; the
// coalescing test (37) left queue 0 joining segments, so the extended loopback and segmentation tests received
// coalesced frames in place of those they sent.
struct AfterCase {
    const char *Name;
    std::vector<UINT32> Earlier;
    UINT32 Id;
    // A frame test takes a second and more (ten under the sanitizers): it runs on the m403 in the normal build only,
    // the module's own test of the switch guarding the rest.
    bool FrameTest = false;
};

TEST_F(PraxOrder, EachTestPassesAfterTheOneThatLeftItsStateBehind) {
    const AfterCase cases[] = {
        {"arbiters after VMDq and RSS", {26}, 25},
        {"RSS after the arbiters", {25}, 41},
        {"RSS after VMDq and RSS", {26}, 41},
        {"time sync after BCN", {36}, 30},
        {"extended loopback after coalescing", {37}, 18, true},
        {"segmentation after coalescing", {37}, 19, true},
    };
    for (const Card &card : {kM403, kM404}) {
        for (const AfterCase &c : cases) {
            if (c.FrameTest && (VEK_TABLE_SANITIZER_SLICE || std::string(card.Model) != kM403.Model)) continue;
            SCOPED_TRACE(std::string(card.Model) + ": " + c.Name);
            std::vector<UINT32> ids = c.Earlier;
            ids.push_back(c.Id);
            const std::vector<VEK_STATUS> got = InOrder(card, ids);
            EXPECT_EQ(got, std::vector<VEK_STATUS>(ids.size(), VEK_SUCCESS));
            EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
        }
    }
}

// The m404's tunnel and wake-up tests after the VMDq and RSS test and then the IPsec test (its 1024 associations,
// about 50 virtual seconds): the RSS the VMDq test left within the pools showed only once IPsec had run over it, and
// the NVGRE offload and filtering tests and the wake-up test received nothing.
TEST_F(PraxOrder, TunnelAndWakeUpTestsPassAfterVmdqAndThenIpsec) {
    const std::vector<UINT32> ids = {26, 28, 58, 57, 46};
    const std::vector<VEK_STATUS> got = InOrder(kM404, ids);
    EXPECT_EQ(got, std::vector<VEK_STATUS>(ids.size(), VEK_SUCCESS)) << "26, 28, 58, 57, 46 in this order";
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
}

// What the receive-arrangement tests change they put back: the arrangement and the DCB transmit enables, the
// EtherType filters and their queues, the RSS record and the enabled offloads are as a fresh open left them.
TEST_F(PraxOrder, ReceiveArrangementTestsLeaveWhatTheyFound) {
    std::vector<UINT32> registers = {0x5818, 0x8120, 0x3020, 0xC800};
    for (UINT32 n = 0; n < 8; ++n) {
        registers.push_back(0x5128 + 4 * n);
        registers.push_back(0xEC00 + 4 * n);
    }
    const auto read = [&registers] {
        std::vector<UINT32> values;
        for (UINT32 offset : registers) values.push_back(sim::register_peek(kM402, 0, offset));
        return values;
    };
    for (const Card &card : {kM403, kM404}) {
        for (UINT32 id : {25u, 26u, 30u, 35u, 36u, 41u}) {
            SCOPED_TRACE(std::string(card.Model) + " id " + std::to_string(id));
            TOSK_ADAPTER_NODE *node = Fresh(card);
            ASSERT_NE(node, nullptr);
            const std::vector<UINT32> before = read();
            const VEK_RSS_INFO rss = node->AdapterHandle->RssInfo;
            const VEK_OFFLOAD_CAPABILITIES offloads = VekGetOffloadMode(node->AdapterHandle);
            EXPECT_EQ(Run(node, id), VEK_SUCCESS);
            const std::vector<UINT32> after = read();
            for (size_t i = 0; i < registers.size(); ++i) {
                EXPECT_EQ(after[i], before[i]) << std::hex << "register 0x" << registers[i];
            }
            EXPECT_EQ(node->AdapterHandle->RssInfo.VmdqEnabled, rss.VmdqEnabled);
            EXPECT_EQ(node->AdapterHandle->RssInfo.NoOfRssQueuesPerPool, rss.NoOfRssQueuesPerPool);
            EXPECT_EQ(VekGetOffloadMode(node->AdapterHandle), offloads);
        }
    }
}

}  // namespace

}  // namespace diag_prax_d_order_test
