// The gigabit back end's tests one after another on one open adapter, as a diagnostics caller runs its list: each
// test sets up what it needs and leaves what it changed as it found it, so that a test answers after any other what
// it answers alone. Each case opens a simulated card as the diagnostics table's rows do and runs a pair (or a short
// run) of ids through ToskPerformDiagnosticTest in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "chipsetlan.h"
#include "interconnect.h"
#include "gigabit_images.h"
#include "platform.h"
#include "process.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"

namespace diag_brel_d_order_test {

namespace {

using namespace backendtest;

// A responder for the network test: the scripted far host echoes the diagnostics frames and answers their commands.
const std::string kResponder = R"("wire": {"peer": [{"role": "echo"}, {"role": "commands"}]})";

std::string M144Card(const std::string &Device, const std::string &Extra = "") {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "model": "m144",
              "nvm": "builtin:m144-placeholder-serial", "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}], )" +
           kResponder + Extra + "}";
}

std::string M14x(const std::string &Model, const std::string &Device, const std::string &Nvm) {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "firmware": {"fwsm": "0x8002"}, "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}], )" +
           Nvm + kResponder + "}";
}

// The m141's flash: a sealed bank 0 with the station address, firmware valid.
std::string M141Flash() {
    std::string bytes(0x200000, '\xFF');
    std::vector<uint16_t> words(2048, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x10] = 0x8010;
    words[0x12] = 0x4000;
    words[0x2F] = 0xFFFF;
    words[0x37] = 0xFFFF;
    words[0x40] = 0x8020;
    words[0x41] = 0x0010;
    testsupport::Seal(words, 0x3F);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<char>(words[i]);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

// The m111 family's ports (and the m130lan's) with a link partner, their NVM sealed ("@NVM@").
std::string M111(const std::string &Device, const std::string &Extra, const std::string &Model = "m111") {
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "nvm": "@NVM@", "link_partner": {}, )" + kResponder + Extra + "}";
}
std::string Variant(const std::string &Name) { return R"(, "variant": ")" + Name + R"(")"; }
const std::string kM111MsiX =
    R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}],
       "msix": {"bar": 1, "offset": "0x0"})";
// The m113's, m114's and m121's image: word 0x12 with their signature bits 14:9.
std::vector<uint16_t> M114Eeprom() {
    std::vector<uint16_t> words = testsupport::M111EepromWords();
    words[0x12] = 0x7E00;
    testsupport::Seal(words, 0x3F);
    return words;
}

// The chipset LAN function of a generation, its NVM in bank 0 of the platform flash ("@FLASH@").
std::string ChipsetLan(const std::string &Generation, const std::string &Device, bool PhyInSmbus) {
    return R"({"location": "0000:06:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "model": "chipsetlan", "generation": ")" + Generation + R"(", "pcie": false, )" +
           (PhyInSmbus ? R"("phy_in_smbus": true, )" : "") +
           R"("flash": {"chip": "family128k", "image": "@FLASH@"},
              "flash_region": {"base": 1, "limit": 2}, "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}], )" +
           kResponder + "}";
}

struct Card {
    const char *Name;
    std::string Function;
    enum { None, M111Nvm, M114Nvm, M141Flash, ChipsetFlash } Image = None;
    UINT32 Flags = kTxRxFlags;
    unsigned LimitMs = 10000;
};

const Card kCards[] = {
    {"m144_copper", M144Card("2D7F")},
    {"m144_serdes", M144Card("2D7F", R"(, "media": "serdes")")},
    {"m144_sgmii_mdio", M144Card("2D7F", R"(, "media": "sgmii_mdio")"), Card::None, kTxRxFlags, 20000},
    {"m144_sgmii_i2c", M144Card("2D7F", R"(, "media": "sgmii_i2c")"), Card::None, kTxRxFlags, 20000},
    {"m145", M144Card("2D5E")},
    {"m115", M144Card("2D5A")},
    {"m116", M144Card("2D5B"), Card::None, kTxRxFlags, 30000},
    {"m141", M14x("m141", "2D5F", R"("flash": {"chip": "page2m", "image": "@FLASH@"}, "flash_secured": true, )"),
     Card::M141Flash},
    {"m142", M14x("m142", "2D60", R"("otp": "builtin:station", )")},
    {"m141_flashless", M14x("m141", "2D63", R"("otp": "builtin:station", )")},
    {"m111", M111("2D4D", ""), Card::M111Nvm},
    {"m130lan", M111("2D52", "", "m130lan"), Card::M111Nvm, kTxRxFlags, 20000},
    {"m113", M111("2D4F", Variant("m113")), Card::M114Nvm},
    {"m114", M111("2D50", Variant("m114") + kM111MsiX), Card::M114Nvm, kTxRxFlags, 20000},
    {"m121", M111("2D51", Variant("m121") + kM111MsiX), Card::M114Nvm, kTxRxFlags, 20000},
    {"chipsetlan_wdf", ChipsetLan("wdf", "2D56", true), Card::ChipsetFlash, 0xF0000000, 30000},
    {"chipsetlan_gdk", ChipsetLan("wdf_gdk", "2D58", true), Card::ChipsetFlash, 0xF0000000, 30000},
    {"chipsetlan_ytc", ChipsetLan("wdf_ytc", "2D59", true), Card::ChipsetFlash, 0xF0000000, 30000},
    {"chipsetlan_ukb9", ChipsetLan("ukb9", "2D54", false), Card::ChipsetFlash, 0xF0000000, 30000},
    {"chipsetlan_ukb10", ChipsetLan("ukb10", "2D55", false), Card::ChipsetFlash, 0xF0000000, 30000},
    {"chipsetlan_wdf2", ChipsetLan("wdf2", "2D57", false), Card::ChipsetFlash, 0xF0000000, 30000},
};

const Card &SetupNamed(const std::string &Name) {
    for (const Card &s : kCards) {
        if (Name == s.Name) return s;
    }
    ADD_FAILURE() << "no set-up " << Name;
    return kCards[0];
}

class Order : public BackEnd {
  protected:
    // The set-up's machine loaded afresh and its adapter opened as a user opens it.
    TOSK_ADAPTER_NODE *OpenSetup(const Card &S) {
        ReleaseListAndMachine(&list_);
        setup_ = &S;
        std::string function = S.Function;
        if (S.Image == Card::M111Nvm || S.Image == Card::M114Nvm) {
            const std::string path = (dir_ / "nvm.bin").string();
            testsupport::WriteNvmWords(path, S.Image == Card::M111Nvm ? testsupport::M111EepromWords() : M114Eeprom());
            function.replace(function.find("@NVM@"), 5, path);
        } else if (S.Image == Card::M141Flash || S.Image == Card::ChipsetFlash) {
            const std::string path = (dir_ / "flash.bin").string();
            testsupport::WriteFile(path, S.Image == Card::M141Flash ? M141Flash() : testsupport::ChipsetLanFlashImage());
            function.replace(function.find("@FLASH@"), 7, path);
        }
        return Open(function, S.Flags, false, R"("keep_trace": false, )");
    }

    // Test Id through the public interface with the arguments a user gives it; the stop flag raised after the
    // set-up's virtual limit.
    VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id) {
        UINT32 counts[6] = {100, 100, 100, 100, 100, 100};
        UINT32 stop = 0;
        CHAR report[4096] = {};
        const auto event = sim::platform().clock.schedule_in(uint64_t{setup_->LimitMs} * 1000000u, [&stop] { stop = 1; });
        const VEK_STATUS status =
            ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, Id == 8 ? counts : nullptr, report);
        sim::platform().clock.cancel(event);
        return stop != 0 ? 0xDEADu : status;
    }

    std::vector<UINT32> List(TOSK_ADAPTER_NODE *Node) {
        UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
        UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
        EXPECT_EQ(ToskGetSupportedTests(Node, &count, ids), VEK_SUCCESS);
        return {ids, ids + std::min<UINT32>(count, TOSK_MAX_SUPPORTED_TESTS)};
    }

    // The answers of Ids run in this order on one open adapter of set-up Name.
    std::vector<VEK_STATUS> RunInOrder(const std::string &Name, const std::vector<UINT32> &Ids) {
        TOSK_ADAPTER_NODE *node = OpenSetup(SetupNamed(Name));
        std::vector<VEK_STATUS> answers;
        if (node == nullptr) return answers;
        for (UINT32 id : Ids) answers.push_back(Run(node, id));
        return answers;
    }

    static std::string LocationOf(const TOSK_ADAPTER_NODE *Node) {
        char text[16];
        const VEK_DEVICE_LOCATION &at = Node->DeviceLocation;
        std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", _VekLocationSegment(at), _VekLocationBus(at),
                      _VekLocationDevice(at), _VekLocationFunction(at));
        return text;
    }

    testsupport::TempDir dir_;
    const Card *setup_ = nullptr;
};

// ---- Pairs: a test after the one that changed what it relies on -------------------------------------------------

struct Pair {
    const char *Setup;
    UINT32 First, Then;
    const char *Left;                                   // what the first test left behind before it put it back
    bool (*PutBack)(const std::string &Location) = nullptr;  // what the first test puts back, read after it; null: none
};

// The chipset LAN's near-end loopback bit (interconnect register 3 bit 12) is off.
bool NoNearEndLoopback(const std::string &Location) {
    return (sim::chipsetlan_interconnect(Location).peek(3) & 0x1000) == 0;
}

const Pair kPairs[] = {
    // The offload clean-up switches the receive checksums off; the next reset set the record back to IPv4 and TCP
    // checks on without the register, and the receive checksum test's request for them then switched nothing on.
    {"m144_copper", 30, 21, "the receive checksum control off under a record that says on (time sync)"},
    {"m116", 28, 21, "the receive checksum control off under a record that says on (IPsec)"},
    {"m114", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m111", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m111", 21, 21, "the receive checksum control off under a record that says on (its own clean-up)"},
    {"m130lan", 20, 21, "the receive checksum control off under a record that says on (transmit checksum)"},
    {"m130lan", 21, 21, "the receive checksum control off under a record that says on (its own clean-up)"},
    {"chipsetlan_wdf", 18, 21, "the receive checksum control off under a record that says on (extended loopback)"},
    // The chipset LAN's MAC loopback sets the interconnect's near-end loopback bit, which the mode read takes first.
    {"chipsetlan_wdf", 5, 6, "interconnect register 3 bit 12: the PHY loopback read back as MAC loopback",
     NoNearEndLoopback},
    {"chipsetlan_wdf2", 17, 6, "interconnect register 3 bit 12: the PHY loopback read back as MAC loopback"},
    // A test that ends in MAC loopback without taking it off (the receive filters) leaves the bit as well: the PHY
    // loopback's set-up takes it off first.
    {"chipsetlan_ytc", 31, 6, "interconnect register 3 bit 12 under MAC loopback left on"},
    // The receive-filter test's multicast pass leaves its address in entry 0, where MACsec takes its own.
    {"chipsetlan_wdf", 31, 27, "receive-address entry 0 at the multicast pass's address"},
    {"m116", 31, 27, "receive-address entry 0 at the multicast pass's address"},
    // The m113's cable check leaves its PHY's page select on pair 3; the link set-up's writes land on page 3.
    {"m113", 13, 11, "PHY register 22 (the page) at 3"},
};

void PrintTo(const Pair &P, std::ostream *Out) { *Out << P.Setup << " " << P.First << " then " << P.Then; }

class OrderPair : public Order, public ::testing::WithParamInterface<Pair> {};

TEST_P(OrderPair, TheLaterTestAnswersAsItDoesAlone) {
    const Pair &pair = GetParam();
    TOSK_ADAPTER_NODE *node = OpenSetup(SetupNamed(pair.Setup));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Run(node, pair.First), VEK_SUCCESS) << pair.First << " alone on a fresh adapter";
    if (pair.PutBack != nullptr) {
        EXPECT_TRUE(pair.PutBack(LocationOf(node))) << pair.First << " left " << pair.Left;
    }
    EXPECT_EQ(Run(node, pair.Then), VEK_SUCCESS) << pair.Then << " after " << pair.First << ", which left " << pair.Left;
}

INSTANTIATE_TEST_SUITE_P(Gigabit, OrderPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair> &Info) {
                             return std::string(Info.param.Setup) + "_" + std::to_string(Info.param.First) + "_then_" +
                                    std::to_string(Info.param.Then);
                         });

std::string Hex(UINT32 Value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", Value);
    return text;
}

// By hand (--gtest_also_run_disabled_tests): ORDER_SETUP names a set-up of kCards; every listed id but the network
// test alone, then the whole list in order and in reverse on one open adapter (or, with ORDER_PAIRS set, every ordered
// pair), printing each id that answers otherwise than alone. ORDER_IDS ("5,6") takes those ids in place of the list.
TEST_F(Order, DISABLED_WholeListByHand) {
    const char *name = std::getenv("ORDER_SETUP");
    if (name == nullptr) GTEST_SKIP();
    const Card &setup = SetupNamed(name);
    std::vector<UINT32> ids = List(OpenSetup(setup));
    if (const char *only = std::getenv("ORDER_IDS")) {
        ids.clear();
        for (char *p = const_cast<char *>(only); *p != 0;) {
            ids.push_back(static_cast<UINT32>(std::strtoul(p, &p, 10)));
            while (*p == ' ' || *p == ',') ++p;
        }
    }
    ids.erase(std::remove(ids.begin(), ids.end(), 12u), ids.end());
    std::vector<VEK_STATUS> alone;
    for (UINT32 id : ids) {
        alone.push_back(RunInOrder(name, {id})[0]);
        std::printf("alone %u %s\n", id, Hex(alone.back()).c_str());
    }
    if (std::getenv("ORDER_PAIRS") != nullptr) {
        for (size_t a = 0; a < ids.size(); ++a) {
            for (size_t b = 0; b < ids.size(); ++b) {
                if (a == b || ids[a] == ids[b]) continue;
                const std::vector<VEK_STATUS> got = RunInOrder(name, {ids[a], ids[b]});
                if (got[1] != alone[b]) {
                    std::printf("pair: %u answers %s after %u (alone %s)\n", ids[b], Hex(got[1]).c_str(), ids[a],
                                Hex(alone[b]).c_str());
                    std::fflush(stdout);
                }
            }
        }
        return;
    }
    for (bool reverse : {false, true}) {
        std::vector<UINT32> order = ids;
        std::vector<VEK_STATUS> expect = alone;
        if (reverse) {
            std::reverse(order.begin(), order.end());
            std::reverse(expect.begin(), expect.end());
        }
        const std::vector<VEK_STATUS> got = RunInOrder(name, order);
        for (size_t i = 0; i < order.size(); ++i) {
            if (got[i] != expect[i]) {
                std::printf("%s: %u answers %s after %u (alone %s)\n", reverse ? "reverse" : "order", order[i],
                            Hex(got[i]).c_str(), i > 0 ? order[i - 1] : 0, Hex(expect[i]).c_str());
            }
        }
    }
}

}  // namespace

}  // namespace diag_brel_d_order_test
