// The gigabit back end's NVM test on a chipset LAN function (ukb8) beside the chipset's bridge function: the write
// test of word 0x30 through two commits, and, when it fails, the flash configuration check against the VSCC
// register of the bridge's SPI controller, logged as found; a failed checksum ends the test before any write.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/process.h"
#include "backend_fixture.h"
#include "chipsetlan.h"
#include "packet_buffer.h"
#include "ring_engine.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "nvm_seal.h"

namespace diag_brel_d_chipset_test {

namespace {

using namespace backendtest;

constexpr size_t kFlashBytes = 0x200000;  // "capacity2m": read id 0x9F answers EF 40, erases 0x20 and 0xD8
constexpr size_t kRegion = 0x1000, kBankWords = 2048;
const std::string kLan = "0000:06:00.0";

// Bank b's first 0x40 words (the rest erased): word 0x30 0x1234, signature 01b (bank 0) or 10b (bank 1), the
// checksum-valid flag (word 0x19 bit 6) set, sealed unless `broken`.
std::vector<uint16_t> BankImage(int bank, bool broken) {
    std::vector<uint16_t> words(kBankWords, 0xFFFF);
    for (size_t i = 0; i < 0x40; ++i) words[i] = static_cast<uint16_t>(0x100 * bank + 7 * i);
    words[0x13] = static_cast<uint16_t>((words[0x13] & 0x3FFF) | (bank == 1 ? 0x8000 : 0x4000));
    words[0x19] |= 0x0040;
    words[0x30] = 0x1234;
    testsupport::Seal(words, 0x3F);
    if (broken) ++words[0x3F];
    return words;
}

class ChipsetEeprom : public BackEnd {
  protected:
    // The chipset function (its flash file with both banks) and, unless `bridge` is null, the bridge function
    // with those keys.
    TOSK_ADAPTER_NODE *OpenChipset(const std::string &lan_faults, const char *bridge, bool broken = false,
                                   const std::string &generation = "ukb8", const std::string &device = "2D53",
                                   const std::string &keys = "", UINT32 flags = kToolFlags) {
        flash_ = (dir_ / "flash.bin").string();
        std::string bytes(kFlashBytes, '\xFF');
        for (int bank = 0; bank < 2; ++bank) {
            banks_[bank] = BankImage(bank, broken && bank == 1);
            for (size_t i = 0; i < kBankWords; ++i) {
                bytes[kRegion + bank * 2 * kBankWords + 2 * i] = static_cast<char>(banks_[bank][i]);
                bytes[kRegion + bank * 2 * kBankWords + 2 * i + 1] = static_cast<char>(banks_[bank][i] >> 8);
            }
        }
        testsupport::WriteFile(flash_, bytes);
        std::string functions = R"({"location": ")" + kLan +
                                R"(", "vendor": "C41A", "device": ")" + device +
                                R"(", "model": "chipsetlan", "generation": ")" + generation + R"(",
            "flash": {"chip": "capacity2m", "image": ")" + flash_ +
                                R"("}, "flash_region": {"base": 1, "limit": 2},
            "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}], )" + keys + R"("faults": {)" +
                                lan_faults + "}}";
        if (bridge != nullptr) {
            functions += std::string(R"(, {"location": "0000:00:1f.0", "vendor": "C41A", "device": "F0B0", "class": "0x060100",
                "model": "chipsetbridge", "bars": [{"type": "mem32", "size": "0x4000"}])") + bridge + "}";
        }
        return Open(functions, flags);
    }
    std::vector<uint16_t> Bank(int bank) const {
        const std::string bytes = testsupport::ReadFile(flash_);
        std::vector<uint16_t> words(kBankWords);
        for (size_t i = 0; i < kBankWords; ++i) {
            const size_t at = kRegion + bank * 2 * kBankWords + 2 * i;
            words[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
        }
        return words;
    }
    static size_t Cycles(const char *kind) {
        const std::vector<std::string> log = sim::chipsetlan_log(kLan);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [kind](const std::string &line) {
            return line.rfind(std::string("cycle ") + kind, 0) == 0;
        }));
    }

    testsupport::TempDir dir_;
    std::string flash_;
    std::vector<uint16_t> banks_[2];
};

// The write test passes: word 0x30 and the checksum are as before in the valid bank (bank 1 again after the
// second commit), and the configuration check does not run.
TEST_F(ChipsetEeprom, WriteTestLeavesTheImageAsItWas) {
    TOSK_ADAPTER_NODE *node = OpenChipset("", "");
    ASSERT_NE(node, nullptr);
    Console();
    EXPECT_EQ(ToskTestEeprom(node), VEK_SUCCESS);
    EXPECT_NE(Written().find("Entering _ToskBrelTestEepromWrite"), std::string::npos);
    EXPECT_EQ(Written().find("Flash Status Register Value"), std::string::npos);
    EXPECT_EQ(Cycles("erase"), 2u);  // one 4 KB bank a commit
    EXPECT_EQ(Bank(1), banks_[1]);
    EXPECT_EQ(Bank(0)[0x13] >> 8, 0);  // retired
    EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
}

// A flash that refuses writes fails the write test (its commits fail: the word read back from the shadow RAM
// does not count), and the configuration check logs what it finds, VSCC from the bridge.
TEST_F(ChipsetEeprom, FailedWriteTestLogsTheFlashConfiguration) {
    const struct {
        const char *name;
        const char *bridge;  // null: no bridge function
        const char *logged;
    } cases[] = {
        {"VSCC not programmed", R"(, "vscc": {"vscc": "0"})",
         "VSCC register is 0 and not programmed - failing due to misconfigured BIOS.\n"},
        {"wrong erase opcodes", R"(, "vscc": {"vscc": "0x00520D00"})",
         "Flash ID is recognized but erase opcodes are not correct.\n"},
        {"no bridge", nullptr, "No UKB8 or UKB9 found in the system!\n"},
        {"a bridge without SPI base", R"(, "faults": {"no_spi_base": true})",
         "UKB8 SPIBAR not found - cannot read VSCC register\n"},
        {"a sound configuration", "", "Flash Id: EF40 - "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TOSK_ADAPTER_NODE *node = OpenChipset(R"("flash_write_protect": true)", c.bridge);
        ASSERT_NE(node, nullptr);
        Console();
        EXPECT_EQ(ToskTestEeprom(node), 0xC5DB8006u);
        const std::string log = Written();
        EXPECT_NE(log.find("Eeprom write test failed."), std::string::npos);
        EXPECT_NE(log.find("Flash Status Register Value: 4"), std::string::npos) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Bank(0), banks_[0]);
        EXPECT_EQ(Bank(1), banks_[1]);
        EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
        TearDown();
    }
}

// The later generations keep the erase opcodes in the lower VSCC register (the upper one only logged).
TEST_F(ChipsetEeprom, LaterGenerationsCheckTheLowerVscc) {
    const struct {
        const char *lvscc;
        bool right;
    } cases[] = {{"0x0000200D", true}, {"0x0000520D", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lvscc);
        const std::string bridge = std::string(R"(, "vscc": {"lvscc": ")") + c.lvscc + R"(", "uvscc": "0x0000D80D"})";
        TOSK_ADAPTER_NODE *node = OpenChipset(R"("flash_write_protect": true)", bridge.c_str(), false, "ukb9", "2D54");
        ASSERT_NE(node, nullptr);
        Console();
        EXPECT_EQ(ToskTestEeprom(node), 0xC5DB8006u);
        const std::string log = Written();
        EXPECT_NE(log.find(std::string("UKB9 Raw LVSCC Register Value: ") + (c.lvscc + 2)), std::string::npos) << log;
        EXPECT_NE(log.find("UKB9 Raw UVSCC Register Value: 0000D80D"), std::string::npos) << log;
        EXPECT_EQ(log.find("erase opcodes are not correct") == std::string::npos, c.right) << log;
        TearDown();
    }
}

// A checksum that fails ends the test: nothing is written, the configuration check still logs.
TEST_F(ChipsetEeprom, FailedChecksumWritesNothing) {
    TOSK_ADAPTER_NODE *node = OpenChipset("", "", true);
    ASSERT_NE(node, nullptr);
    Console();
    EXPECT_EQ(ToskTestEeprom(node), 0xC5DB8006u);
    const std::string log = Written();
    EXPECT_NE(log.find("EEPROM Checksum check failed"), std::string::npos);
    EXPECT_EQ(log.find("Entering _ToskBrelTestEepromWrite"), std::string::npos);
    EXPECT_NE(log.find("Flash Id: EF40 - "), std::string::npos) << log;
    EXPECT_EQ(Cycles("write"), 0u);
    EXPECT_EQ(Cycles("erase"), 0u);
    EXPECT_EQ(Bank(0), banks_[0]);
    EXPECT_EQ(Bank(1), banks_[1]);
}

// The link test (id 11) on the chipset LAN of each PHY generation, opened with the operating system's driver
// unloaded: 0 with a link partner, "link test failed" (0xC5DB8007) without one.
TEST_F(ChipsetEeprom, LinkTestFollowsThePartner) {
    const struct {
        const char *generation, *device;
    } generations[] = {{"ukb8", "2D53"}, {"wdf", "2D56"}, {"wdf2", "2D57"}, {"wdf_gdk", "2D58"}};
    for (const auto &g : generations) {
        for (bool partner : {true, false}) {
            SCOPED_TRACE(std::string(g.generation) + (partner ? " with a partner" : " alone"));
            const std::string keys = std::string(R"("pcie": false, )") + (partner ? R"("link_partner": {}, )" : "");
            TOSK_ADAPTER_NODE *node = OpenChipset("", nullptr, false, g.generation, g.device, keys, 0xF0000000);
            ASSERT_NE(node, nullptr);
            UINT32 stop = 0;
            CHAR report[4096] = {};
            EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 11, &stop, nullptr, report),
                      partner ? VEK_SUCCESS : 0xC5DB8007u);
            EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
            TearDown();
        }
    }
}

// The NVM test by its id (1) on a node opened for traffic: 0, word 0x30 and the checksum as before in the valid
// bank; a failed checksum 0xC5DB8006 with nothing written.
TEST_F(ChipsetEeprom, TheNvmTestByItsIdOnARunningNode) {
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "a failed checksum" : "a sound image");
        TOSK_ADAPTER_NODE *node = OpenChipset("", "", broken, "ukb8", "2D53", "", kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        CHAR report[4096] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 1, &stop, nullptr, report),
                  broken ? 0xC5DB8006u : VEK_SUCCESS);
        if (broken) {
            EXPECT_EQ(Cycles("write") + Cycles("erase"), 0u);
            EXPECT_EQ(Bank(1), banks_[1]);
        }
        EXPECT_EQ(Bank(1)[0x30], banks_[1][0x30]);
        EXPECT_EQ(Bank(1)[0x3F], banks_[1][0x3F]);
        EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
        TearDown();
    }
}

// MAC types 53 and 54 (wdf, wdf2) write no register in the register test: a device whose register 0 reads 0 or
// all ones on each of the three reads is dead: 0xC5DB8001 with register 0 as the failing one; a live one passes
// (its PHY's registers then tested too, the function opened with the operating system's driver unloaded).
TEST_F(ChipsetEeprom, TheRegisterTestOfTheEarlyWdfGenerationsFailsADeadDevice) {
    const struct {
        const char *generation, *device;
    } generations[] = {{"wdf", "2D56"}, {"wdf2", "2D57"}};
    for (const auto &g : generations) {
        for (const char *dead : {"", "zero", "ones"}) {
            SCOPED_TRACE(std::string(g.generation) + " " + (*dead != 0 ? dead : "alive"));
            const std::string fault = *dead != 0 ? std::string(R"("ctrl_reads": ")") + dead + "\"" : "";
            TOSK_ADAPTER_NODE *node = OpenChipset(fault, nullptr, false, g.generation, g.device,
                                                  R"("pcie": false, "link_partner": {}, )", 0xF0000000);
            ASSERT_NE(node, nullptr);
            UINT32 stop = 0, failing = 0x12345678;
            EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), *dead != 0 ? 0xC5DB8001u : VEK_SUCCESS);
            EXPECT_EQ(failing, *dead != 0 ? 0u : 0xFFFFFFFFu);
            CHAR report[4096] = {};
            EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 3, &stop, nullptr, report),
                      *dead != 0 ? 0xC5DB8001u : VEK_SUCCESS);
            TearDown();
        }
    }
}

// The preconfigured loopback (id 5) on the later generations (MAC types 53-57) runs their own variant: the
// preconfigured frames through the MAC's loopback, each compared, the adapter stopped after.
TEST_F(ChipsetEeprom, ThePreconfiguredLoopbackOfTheWdfGenerations) {
    const struct {
        const char *generation, *device;
    } generations[] = {{"wdf", "2D56"}, {"wdf_gdk", "2D58"}};
    for (const auto &g : generations) {
        SCOPED_TRACE(g.generation);
        TOSK_ADAPTER_NODE *node =
            OpenChipset("", nullptr, false, g.generation, g.device, R"("pcie": false, "link_partner": {}, )", 0xF0000000);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        CHAR report[4096] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 5, &stop, nullptr, report), VEK_SUCCESS);
        EXPECT_GT(node->DiagsStats.PacketsTransmitted, 0u);
        EXPECT_EQ(node->DiagsStats.DataComparePasses, node->DiagsStats.PacketsTransmitted);
        EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
        TearDown();
    }
}


// The FIFO (id 2), register (id 3) and interrupt (id 4) tests of wdf_gdk (MAC type 55), opened with the operating
// system's driver unloaded: the FIFO test walks the whole 32 KB packet buffer PBA gives (18 KB receive, 14 KB
// transmit) with ECC off, the register matrix of the chipset kinds from 0x2820 on and then the PHY's registers, the
// interrupt test each cause of the type's set in the cause register and then as an MSI message. Each fails on the
// switch of what it tests.
TEST_F(ChipsetEeprom, TheMemoryRegisterAndInterruptTestsOfWdfGdk) {
    constexpr UINT32 kFifoFailed = 0xC5DB8009, kRegisterFailed = 0xC5DB8001, kInterruptFailed = 0xC5DB8002;
    constexpr size_t kCauses = 12;  // 0x000196DF
    const struct {
        UINTN Id;
        const char *Faults;
        UINT32 Status;
        UINT32 Failing;  // the register test's failing offset
    } cases[] = {
        {2, "", VEK_SUCCESS, 0},
        {2, R"("pb_stuck_bit": 100)", kFifoFailed, 0},
        {2, R"("pb_wrong_once": 40)", VEK_SUCCESS, 0},  // read again: right the second time
        {3, "", VEK_SUCCESS, 0xFFFFFFFF},
        {3, R"("stuck_bit": {"offset": 20996, "bits": 16})", kRegisterFailed, 0x5200},  // in the multicast block
        {3, R"("stuck_bit": {"offset": 10272, "bits": 1})", kRegisterFailed, 0x2820},
        {3, R"("stuck_bit": {"offset": 14336, "bits": 32})", kRegisterFailed, 0x3800},   // a ring base bit
        {4, "", VEK_SUCCESS, 0},
        {4, R"("irq_stuck_cause": 16)", kInterruptFailed, 0},
        {4, R"("irq_stuck_cause": 5)", VEK_SUCCESS, 0},  // not a cause of the type
        {4, R"("irq_no_message": true)", kInterruptFailed, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.Id) + " " + c.Faults);
        TOSK_ADAPTER_NODE *node = OpenChipset(c.Faults, nullptr, false, "wdf_gdk", "2D58",
                                              R"("pcie": false, "phy_in_smbus": true, "link_partner": {}, )", 0xF0000000);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        if (c.Id == 3) {
            UINT32 failing = 0x12345678;
            EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), c.Status);
            EXPECT_EQ(failing, c.Failing);
        }
        const uint64_t reads = sim::chipsetlan_packet_buffer(kLan).reads();
        CHAR report[4096] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, nullptr, report), c.Status);
        const std::vector<std::string> log = sim::chipsetlan_log(kLan);
        if (c.Id == 2 && c.Status == VEK_SUCCESS) {
            EXPECT_EQ(sim::chipsetlan_packet_buffer(kLan).size_bytes(), 0x8000u);
            EXPECT_GE(sim::chipsetlan_packet_buffer(kLan).reads() - reads, 5u * 0x8000 / 4);  // five patterns
        }
        if (c.Id == 4) {
            const size_t messages = static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string &l) {
                return l.rfind("irq msi ", 0) == 0;
            }));
            EXPECT_EQ(messages, c.Status == VEK_SUCCESS ? kCauses : 0u);
        }
        EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
        TearDown();
    }
}


// The MAC-security test (id 27) on the generations whose offloads include MAC security, opened with the operating
// system's driver unloaded: every frame leaves the MAC tagged (EtherType 0x88E5) and is placed without its tag,
// security-processed (dword 0 bit 24 of the write-back); a receive side that never recognises the tag fails it.
TEST_F(ChipsetEeprom, TheMacSecurityTestOfTheChipsetKinds) {
    const struct {
        const char *Generation, *Device, *Faults;
        UINT32 Status;
    } cases[] = {
        {"wdf", "2D56", "", VEK_SUCCESS},
        {"wdf", "2D56", R"("macsec_rx_blind": true)", 0x45DB701Au},
        {"ukb10", "2D55", "", VEK_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Generation) + " " + c.Faults);
        TOSK_ADAPTER_NODE *node = OpenChipset(c.Faults, nullptr, false, c.Generation, c.Device,
                                              R"("pcie": false, "link_partner": {}, )", 0xF0000000);
        ASSERT_NE(node, nullptr);
        size_t sent = 0, tagged = 0, received = 0, untagged = 0;
        sim::chipsetlan_rings(kLan).subscribe([&](const sim::RingEngine::FrameEvent &Event) {
            if (Event.data == nullptr || Event.length < 14) return;
            const bool tag = Event.data[12] == 0x88 && Event.data[13] == 0xE5;
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Sent) ++sent, tagged += tag ? 1 : 0;
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Received) ++received, untagged += tag ? 0 : 1;
        });
        Console();
        UINT32 stop = 0;
        CHAR report[4096] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 27, &stop, nullptr, report), c.Status) << Written();
        EXPECT_EQ(tagged, sent);
        if (c.Status == VEK_SUCCESS) {
            EXPECT_EQ(sent, 100u);
            EXPECT_EQ(untagged, received);
            EXPECT_EQ(node->DiagsStats.DataComparePasses, 100u);
        }
        EXPECT_TRUE(sim::chipsetlan_log_problems(kLan).empty());
        TearDown();
    }
}

}  // namespace

}  // namespace diag_brel_d_chipset_test
