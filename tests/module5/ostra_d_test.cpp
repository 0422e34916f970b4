// The 40 Gb back end on the simulated m502 and m503: nodes opened through the public list, the supported lists of
// the device roles, the tests run through ToskPerformDiagnosticTest on healthy cards and under each fault switch,
// and the tests no slot holds called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "aq_switch.h"
#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "ostra_d.h"
#include "simapi.h"
#include "tosk.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "ostra_regs.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"

namespace module5_ostra_d_test {

namespace {

constexpr UINT32 kTxRxFlags = 0xE0000000;

// The shadow RAM of a configured card: its bank-control bits (word 0, bits 7:6) mark a valid bank; resealed.
std::vector<uint16_t> Healthy() {
    std::vector<uint16_t> words = sim::m502_shadow_ram();
    words[0] = static_cast<uint16_t>((words[0] & ~0xC0u) | 0x40);
    words[0x3F] = sim::m502_checksum(words);
    return words;
}

class OstraDiag : public ostracard::OstraCard {
  protected:
    void TearDown() override {
        if (list_ != nullptr) ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
    TOSK_ADAPTER_NODE *Node(const std::string &device, const std::string &model = "m502", const std::string &faults = "",
                            const std::string &keys = "", UINT32 flags = kTxRxFlags, bool mapped = true,
                            std::vector<uint16_t> image = Healthy()) {
        WriteNvm(image, "ostra-d");
        LoadCard(device, model, faults, keys, 1, mapped);
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        if (node == nullptr) return nullptr;
        EXPECT_EQ(ToskInitializeAdapter(flags, node), VEK_SUCCESS);
        return node;
    }
    static std::vector<UINT32> List(TOSK_ADAPTER_NODE *node) {
        UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
        UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
        EXPECT_EQ(ToskGetSupportedTests(node, &count, ids), VEK_SUCCESS);
        return std::vector<UINT32>(ids, ids + count);
    }
    TOSK_ADAPTER_NODE *list_ = nullptr;
};

// With the operating system's driver unloaded (init flag bit 28) the library runs the PF admin queue itself.
constexpr UINT32 kUnloadFlags = 0xF0000000;
constexpr VEK_STATUS kRegisterFailed = 0xC5DB8001u, kInterruptFailed = 0xC5DB8002u, kFlashFailed = 0xC5DB8015u,
                     kWakeUpMissed = 0xC5DB8020u, kAlarmFailed = 0xC5DB8021u, kAutoloadFailed = 0xC5DB8032u,
                     kNotSupported = 0xC5DA2026u, kAqFailed = 0xC5DA0A02u;
constexpr const char *kLink = R"(, "link_partner": {})";

struct ListCase {
    const char *what;
    const char *device, *model, *faults;
    UINT32 flags;
    bool driverless;
    std::vector<UINT32> ids;
    UINT32 loopback;  // the node's default loopback mode
};

// The supported lists of the roles, as the public list gives them (the library adds 17, the loopback test, to a list
// with a MAC or PHY loopback).
TEST_F(OstraDiag, EachRoleListsItsTestsAndDefaultLoopback) {
    const std::vector<UINT32> full = {1, 3, 55, 49, 63, 11, 4, 56, 5, 8, 12, 31, 19, 20, 21, 41, 46, 57, 58, 59, 60, 66, 23, 22, 17};
    const ListCase cases[] = {
        {"first generation", "0x5C28", "m502", "", kUnloadFlags, false, full, 1},
        {"the system-on-chip part: switch loopback by default, no MAC loopback, receive filters or wake-up",
         "0x5D41", "m503", "", kUnloadFlags, false,
         {1, 3, 55, 49, 63, 11, 4, 56, 8, 12, 19, 20, 21, 41, 57, 58, 59, 60, 66, 23, 22, 62}, 6},
        {"a partitioned port: no link test, no port loopbacks, switch loopback by default", "0x5C28", "m502",
         R"("partitioned": true)", kUnloadFlags, false,
         {1, 3, 55, 49, 63, 4, 56, 31, 19, 20, 21, 41, 57, 58, 59, 60, 66, 23, 22}, 6},
        {"the copper role without an external loopback", "0x5C2E", "m502", "", kUnloadFlags, false,
         {1, 3, 55, 49, 63, 11, 4, 56, 5, 12, 31, 19, 20, 21, 41, 46, 57, 58, 59, 60, 66, 23, 22, 17}, 1},
        {"the copper role with the PHY loopback and no wake-up", "0x5C2A", "m502", "", kUnloadFlags, false,
         {1, 3, 55, 49, 63, 11, 4, 56, 5, 8, 6, 12, 31, 19, 20, 21, 41, 57, 58, 59, 60, 66, 23, 22, 17}, 1},
        {"the retimer's role: PHY and PCS loopback, hardware alarms", "0x5C23", "m502", "", kUnloadFlags, false,
         {1, 3, 55, 49, 63, 11, 4, 56, 5, 8, 6, 65, 47, 12, 31, 19, 20, 21, 41, 46, 57, 58, 59, 60, 66, 23, 22, 17}, 1},
        {"driverless without init bit 28: nothing", "0x5C28", "m502", "", 0x60000000, true, {}, 1},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        TOSK_ADAPTER_NODE *node = Node(c.device, c.model, c.faults, kLink, c.flags);
        ASSERT_NE(node, nullptr);
        if (c.driverless) {
            ToskFreeAdapterList(&list_);
            list_ = nullptr;
            OstraCard::TearDown();
            WriteNvm(Healthy(), "ostra-d");
            LoadCard(c.device, c.model, c.faults, kLink);
            Global_XjDriverLessMode = TRUE;
            ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
            node = ToskGetNthAdapter(list_, 0);
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(ToskInitializeAdapter(c.flags, node), VEK_SUCCESS);
            UINT32 count = 5;
            UINT32 ids[5] = {};
            EXPECT_EQ(_ToskOstraGetSupportedTests(node, &count, ids), VEK_SUCCESS);
            EXPECT_EQ(count, 0u);
            node->VekInitFlags |= VEK_INIT_FLAG_UNLOAD_OS_DRIVER;  // with bit 28 the whole list
            count = 0;
            EXPECT_EQ(_ToskOstraGetSupportedTests(node, &count, nullptr), 0xC5DA0002u);
            EXPECT_GT(count, 20u);
        } else {
            EXPECT_EQ(List(node), c.ids);
        }
        EXPECT_EQ(node->DefaultLoopbackMode, c.loopback);
        // The cable grade only on the copper roles, the temperature alarms only on the retimer's.
        const std::string device = c.device;
        EXPECT_EQ(node->FunctionTable.ToskFuncTestOverheatingAlarms != nullptr, device == "0x5C23");
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// Every test the Done-when names on a healthy card, through the public interface; afterwards no virtual function,
// filter or DMA block of a test is left and the PHY is out of debug mode.
struct PassCase {
    const char *device;
    UINT32 id;
    const char *keys;
};

TEST_F(OstraDiag, HealthyCardsPassTheirTests) {
    const PassCase cases[] = {
        {"0x5C28", 1, ""},  {"0x5C28", 49, ""}, {"0x5C28", 3, ""},  {"0x5C28", 4, ""},  {"0x5C28", 5, ""},
        {"0x5C28", 56, ""}, {"0x5C28", 17, ""}, {"0x5C28", 46, ""},  // the magic packet through the MAC loopback
        {"0x5C2E", 3, ""},  // the copper PHY's 13-row matrix
        {"0x5C23", 3, ""},  // the retimer's one row
        {"0x5C23", 6, ""},  {"0x5C23", 65, ""}, {"0x5C23", 47, ""},
        {"0x5C2A", 8, ""},  // the external loopback at 10 Gb through the copper PHY's line-side loop
        {"0x5C28", 23, ""},  // VMDq: the ten pool filters steer to their queues
    };
    for (const PassCase &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " id " + std::to_string(c.id));
        TOSK_ADAPTER_NODE *node = Node(c.device, "m502", "", std::string(kLink) + c.keys, kUnloadFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        UINT32 counts[6] = {0, 0, 0, 0, 100, 100};
        CHAR report[4096] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.id, &stop, c.id == 8 ? counts : nullptr, report),
                  VEK_SUCCESS)
            << report;
        // A test that took the PHY into debug mode gave it back.
        const std::vector<std::string> debug = Log(" phy debug ");
        if (!debug.empty()) {
            EXPECT_NE(debug.back().find("phy debug 0x00"), std::string::npos) << debug.back();
        }
        ExpectCleanLog();
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// The EEPROM test reads the shadow RAM through the firmware on the system-on-chip part: under the NVM lock, which it
// gives back; the first generation reads it through its registers. Both pass on a healthy card.
TEST_F(OstraDiag, EepromTestReadsTheShadowRamUnderTheNvmLock) {
    for (const char *model : {"m503", "m502"}) {
        SCOPED_TRACE(model);
        TOSK_ADAPTER_NODE *node =
            Node(std::string(model) == "m503" ? "0x5D41" : "0x5C28", model, "", kLink, kUnloadFlags);
        ASSERT_NE(node, nullptr);
        sim::m502_clear_log(ostracard::kPort0);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 1, &stop, nullptr, nullptr), VEK_SUCCESS);
        const std::vector<std::string> requests = Log("request resource 1 access 1");
        EXPECT_FALSE(requests.empty());
        EXPECT_EQ(requests.size(), Log("release resource 1").size() - Log("release resource 1 (not held)").size());
        EXPECT_FALSE(node->AdapterHandle->FlashInfo.FlashReadOwnership);
        ExpectCleanLog();
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// The IOV test (slot 67) is the mailbox exchange with virtual function 0, which the family's VF path cannot carry: a
// VF's send to its PF does nothing and its receive answers "Not Implemented". The list does not offer it; started
// through the public interface it fails with "IOV test failed" and leaves no virtual function's VSI or admin queue.
TEST_F(OstraDiag, IovTestFailsAsTheVfPathCannotCarryTheMailbox) {
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", "", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    const std::vector<UINT32> listed = List(node);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), 38u), listed.end());
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 38, &stop, nullptr, nullptr), 0xC5DB8031u);
    for (const auto &[seid, element] : sim::m502_switch(ostracard::kPort0).elements()) {
        EXPECT_FALSE(element.type == sim::AqSwitch::ELEMENT_VSI && !element.own) << "VSI " << seid << " left";
    }
    EXPECT_EQ(Reg(0x81800), 0u);  // VF 0's send queue length: its admin queue is shut down
    EXPECT_EQ(Reg(0x81C00), 0u);
    ExpectCleanLog();
}

// Each fault switch of the model gives its test's code; the temperature test puts the threshold back on failure.
struct FaultCase {
    const char *device, *faults;
    UINT32 id;
    VEK_STATUS code;
};

TEST_F(OstraDiag, FaultSwitchesFailTheirTests) {
    const FaultCase cases[] = {
        {"0x5C28", R"("bank_stuck": true)", 49, kFlashFailed},
        {"0x5C28", R"("icr0_stuck": true)", 4, kInterruptFailed},
        {"0x5C23", R"("alarm_stuck": true)", 47, kAlarmFailed},
        {"0x5C28", R"("wake_missed": true)", 46, kWakeUpMissed},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.faults);
        TOSK_ADAPTER_NODE *node = Node(c.device, "m502", c.faults, kLink, kUnloadFlags);
        ASSERT_NE(node, nullptr);
        const bool retimer = std::string(c.device) == "0x5C23";
        UINT16 threshold = 0, after = 0;
        if (retimer) {
            ASSERT_EQ(VekReadPhyRegister16Ex(node->AdapterHandle, 31, 0xF707, &threshold), VEK_SUCCESS);
        }
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.id, &stop, nullptr, nullptr), c.code);
        if (retimer) {
            ASSERT_EQ(VekReadPhyRegister16Ex(node->AdapterHandle, 31, 0xF707, &after), VEK_SUCCESS);
            EXPECT_EQ(after >> 8, threshold >> 8);  // the threshold is the adapter's again
        }
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// The loopback engine sends a burst of 5000 frames. A frame lost inside the MAC's loop (every 3000th) restarts the
// adapter, and the run then sends only the frames still to send: it passes with the burst sent, where a whole second
// burst would lose its own 3000th frame and fail with the missing frame.
TEST_F(OstraDiag, MacLoopbackAfterARestartSendsOnlyTheFramesStillToSend) {
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", R"("mac_loopback_drop_every": 3000)", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 5, &stop, nullptr, nullptr), VEK_SUCCESS);
    EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 5000u);
    ExpectCleanLog();
}

// The loopback tests address their frames to the broadcast address. The receive-filter test (id 31) ends with the
// VSI in multicast-promiscuous mode, which drops broadcasts; a loopback test after it still gets its frames back:
// the preconfigured MAC loopback through the engine, the external loopback through the copper PHY's line-side loop.
TEST_F(OstraDiag, LoopbackAfterTheReceiveFilterTestGetsItsBroadcastsBack) {
    const struct {
        const char *device;
        UINT32 id;
    } cases[] = {{"0x5C28", 5}, {"0x5C2A", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " id " + std::to_string(c.id));
        TOSK_ADAPTER_NODE *node = Node(c.device, "m502", "", kLink, kUnloadFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        UINT32 counts[6] = {0, 0, 0, 0, 100, 100};
        ASSERT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 31, &stop, nullptr, nullptr), VEK_SUCCESS);
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.id, &stop, counts, nullptr), VEK_SUCCESS);
        ExpectCleanLog();
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// The admin-queue test: phases of 2, 4 and 6 messages, each echoed with its phase as the cookie; a peer that never
// answers fails the phase after 80 virtual seconds.
TEST_F(OstraDiag, AdminQueueTestSendsThreePhasesAndWaitsForEveryEcho) {
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", "", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    sim::m502_clear_log(ostracard::kPort0);
    EXPECT_EQ(_ToskOstraTestAdminQueue(node), VEK_SUCCESS);
    const std::vector<std::string> sent = Log(" send to peer ");
    ASSERT_EQ(sent.size(), 12u);
    for (size_t i = 0; i < sent.size(); ++i) {
        const UINT32 phase = i < 2 ? 1 : i < 6 ? 2 : 3;
        EXPECT_NE(sent[i].find("send to peer " + std::to_string(phase)), std::string::npos) << sent[i];
    }
    EXPECT_FALSE(Log("pf reset").empty());  // the test ends with a reset
    ExpectCleanLog();
    ToskFreeAdapterList(&list_);
    list_ = nullptr;
    OstraCard::TearDown();

    node = Node("0x5C28", "m502", R"("aq_echo_lost": true)", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    sim::m502_clear_log(ostracard::kPort0);
    const uint64_t started = sim::now_ns();
    EXPECT_EQ(_ToskOstraTestAdminQueue(node), kAqFailed);
    EXPECT_GE(sim::now_ns() - started, 80'000'000'000ull);
    EXPECT_EQ(Log(" send to peer ").size(), 2u);  // the first phase fails: nothing more is sent
}

// The autoload check after a global reset: up to 24 registers that do not hold their NVM value pass, 25 fail.
std::vector<uint16_t> WithAutoload() {
    std::vector<uint16_t> words = Healthy();
    constexpr uint16_t kModule = 0x500, kCoreModule = 0x600, kCount = 30;
    words[0x3B] = kModule;
    words[0x3C] = kCoreModule;
    words[kCoreModule] = 1;
    // One block of 30 registers of the RSS table, 128 bytes apart (skip index 2), values 0x1000 + k.
    const uint32_t v = 0x240000u << 4 | 2;
    words[kModule] = static_cast<uint16_t>(1 + 3 + 2 * kCount);
    words[kModule + 1] = static_cast<uint16_t>(v);
    words[kModule + 2] = static_cast<uint16_t>(v >> 16);
    words[kModule + 3] = static_cast<uint16_t>(kCount << 5 | 2 << 3);
    for (uint16_t k = 0; k < kCount; ++k) {
        words[kModule + 4 + 2 * k] = static_cast<uint16_t>(0x1000 + k);
        words[kModule + 5 + 2 * k] = 0;
    }
    words[0x3F] = sim::m502_checksum(words);
    return words;
}

TEST_F(OstraDiag, AutoloadCheckToleratesTwentyFourMismatchingRegisters) {
    for (const auto &[mismatch, code] : {std::pair<int, VEK_STATUS>{0, VEK_SUCCESS}, {24, VEK_SUCCESS}, {25, kAutoloadFailed}}) {
        SCOPED_TRACE(mismatch);
        const std::string faults = mismatch == 0 ? "" : R"("autoload_mismatch": )" + std::to_string(mismatch);
        TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", faults, kLink, kUnloadFlags, true, WithAutoload());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(_ToskOstraTestResetAndCheckNvmAutoLoad(node), code);
        EXPECT_EQ(Reg(0x240000 + 128 * 29), 0x1000u + 29);
        ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
}

// A walk over words of its own: skip indexes 4 to 7 and registers outside the 4 MB window count an error and end the
// walk; the walk never reads past the shadow RAM.
struct FakeNvm {
    std::vector<uint16_t> words;
    std::vector<uint32_t> registers_read;
};
VEK_STATUS FakeWord(void *c, UINT32 w, UINT16 *v) {
    auto *f = static_cast<FakeNvm *>(c);
    if (w >= f->words.size()) return 1;
    *v = f->words[w];
    return VEK_SUCCESS;
}
VEK_STATUS FakeRegister(void *c, UINT32 r, UINT32 *v) {
    static_cast<FakeNvm *>(c)->registers_read.push_back(r);
    *v = 0;
    return VEK_SUCCESS;
}

TEST(OstraAutoloadWalk, EntriesItCannotSizeOrReachEndTheWalkWithAnError) {
    struct Case {
        const char *what;
        std::vector<uint16_t> entry;  // after the length word
        UINT32 errors;
        size_t reads;
    };
    const Case cases[] = {
        {"a register holding its value", {0x0001 | 0x10, 0, 0, 0}, 0, 1},
        {"a register of another value", {0x0001 | 0x10, 0, 5, 0}, 1, 1},
        {"skip index 5 of a type-3 block", {0x0003, 0, 1 << 5 | 5, 0x0001 | 0x10, 0, 0, 0}, 1, 0},
        {"a register past the 4 MB window", {0x0001, 0x0400, 0, 0}, 1, 0},
        {"a type-4 block skipped: (4 + 2) x 1 x 2 words after its three", {0x0004, 0, 1 << 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0001 | 0x10, 0, 0, 0}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeNvm nvm;
        nvm.words.assign(0x40, 0);
        nvm.words[0x3B] = 0x10;
        nvm.words[0x10] = static_cast<uint16_t>(1 + c.entry.size());
        for (size_t i = 0; i < c.entry.size(); ++i) nvm.words[0x11 + i] = c.entry[i];
        const OSTRA_AUTOLOAD_ACCESS access = {&nvm, FakeWord, FakeRegister, static_cast<UINT32>(nvm.words.size())};
        UINT32 errors = 0;
        EXPECT_EQ(_ToskOstraWalkNvmAutoLoadModule(&access, 0x3B, &errors), VEK_SUCCESS);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(nvm.registers_read.size(), c.reads);
    }
    // A module whose length runs past the shadow RAM: one error, no read beyond it.
    FakeNvm nvm;
    nvm.words.assign(0x14, 0);
    nvm.words[0x1B % 0x14] = 0x10;
    nvm.words[0x10] = 0x100;
    nvm.words[0x11] = 0x0002 | 0x10;
    nvm.words[0x13] = 4 << 5;
    const OSTRA_AUTOLOAD_ACCESS access = {&nvm, FakeWord, FakeRegister, static_cast<UINT32>(nvm.words.size())};
    UINT32 errors = 0;
    EXPECT_EQ(_ToskOstraWalkNvmAutoLoadModule(&access, 0x1B % 0x14, &errors), VEK_SUCCESS);
    EXPECT_EQ(errors, 1u);
}

// The admin-queue register test works on a copy of the shared list: the counts of one adapter never reach the list.
TEST(OstraRegisterRows, TheSharedListStaysAsItIs) {
    OSTRA_REG_TEST_ROW rows[OSTRA_REG_TEST_MAX_ROWS];
    const UINT32 count = _ToskOstraAqRegisterRows(64, 129, rows, OSTRA_REG_TEST_MAX_ROWS);
    ASSERT_EQ(count, 11u);
    for (UINT32 i = 0; i < count; ++i) {
        const UINT32 offset = rows[i].Offset;
        const bool vector_row = offset == 0x30000 || offset == 0x30800 || offset == 0x31000 || offset == 0x3A000 ||
                                offset == 0x3C000;
        EXPECT_EQ(rows[i].Elements, offset == 0x104000 ? 64u : vector_row ? 128u : ostra_reg_list[i].elements) << offset;
        EXPECT_EQ(ostra_reg_list[i].elements, offset == 0x38000 ? 3u : 1u) << offset;
    }
    EXPECT_EQ(_ToskOstraAqRegisterRows(0, 0, rows, OSTRA_REG_TEST_MAX_ROWS), 11u);
    EXPECT_EQ(rows[0].Elements, 1u);
}

// The MSI-X exercise reports that the adapter does not support the feature, whatever its checks saw.
TEST_F(OstraDiag, MsiXExerciseReportsNotSupported) {
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", "", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(_ToskOstraTestAdapterMsiXInterrupts(node), kNotSupported);
    EXPECT_EQ(node->InterruptInfo.MsixVectors, nullptr);  // the vector records are freed
}

// The tunnel filters: one add-cloud-filter element to the main VSI, and one removal at the clean-up (a second
// would find nothing to remove and fail the clean-up).
TEST_F(OstraDiag, TunnelFilterCleanUpRemovesTheFilterOnce) {
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", "", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    sim::m502_clear_log(ostracard::kPort0);
    const VEK_STATUS added = _ToskOstraConfigureFiltersForTunneledPackets(node, 0, nullptr);
    const VEK_STATUS removed = _ToskOstraCleeanUpFiltersForTunneledPackets(node, 0, nullptr);
    ASSERT_EQ(Commands(0x025C).size(), 1u);
    EXPECT_EQ(Commands(0x025D).size(), 1u);
    EXPECT_EQ(added, VEK_SUCCESS);
    EXPECT_EQ(removed, VEK_SUCCESS);
    const sim::AqCommand add = Commands(0x025C)[0];
    ASSERT_EQ(add.buffer.size(), 64u);
    EXPECT_EQ(add.buffer[6], 0xFF);          // the inner MAC address all ones
    EXPECT_EQ(add.buffer[30], 0x8A);         // flags
    EXPECT_EQ(add.buffer[40], 1);            // queue 1
}

// The burst lock-step engine: bursts of eight frames through the MAC loopback come back whole and compare until
// the counts are reached (24 frames: three bursts); a burst of which nothing comes back (the loopback taken off, the
// frames on the wire) gives 0xC5DB7014; a null node gives 1.
TEST_F(OstraDiag, BurstLockStepSendsBurstsOfEightUntilTheCounts) {
    EXPECT_EQ(_ToskOstraTestTransmitAndReceiveLockStep(nullptr, nullptr, nullptr, 0, nullptr, nullptr), VEK_INVALID_PARAMETER);
    TOSK_ADAPTER_NODE *node = Node("0x5C28", "m502", "", kLink, kUnloadFlags);
    ASSERT_NE(node, nullptr);
    TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(TRUE);
    ASSERT_NE(params, nullptr);
    params->PacketsToSend = params->PacketsToReceive = 24;
    params->VerifyReceiveData = TRUE;
    params->ContinueOnMissingPacket = FALSE;
    VEK_LINK_SETTINGS settings{};
    ASSERT_EQ(_ToskOstraGetDefaultLinkSettings(node, &settings), VEK_SUCCESS);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
    _ToskStartAdapterForTest(node, params, &settings, TRUE);
    ASSERT_EQ(_ToskSetPreferredLoopbackMode(node, &settings), VEK_SUCCESS);
    ASSERT_EQ(VekReadAdapterMacAddress(node->AdapterHandle, node->PermanentNetAddress), VEK_SUCCESS);
    node->DiagsStats = {};
    UINT32 stop = 0;
    EXPECT_EQ(_ToskOstraTestTransmitAndReceiveLockStep(node, params, node->PermanentNetAddress, 0, nullptr, &stop),
              VEK_SUCCESS);
    EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 24u);
    EXPECT_EQ(node->DiagsStats.PacketsReceived, 24u);
    EXPECT_EQ(node->DiagsStats.DataCompareErrors, 0u);
    // The MAC loopback off and the frames for another station: the burst leaves for the wire, nothing comes back.
    for (const auto &[offset, bit] : {std::pair<UINT32, UINT32>{0x1E2000, 0x8000}, {0x1E3050, 0x1}}) {
        sim::register_write(ostracard::kPort0, 0, offset, sim::register_read(ostracard::kPort0, 0, offset) & ~bit);
    }
    node->DiagsStats = {};
    UINT8 elsewhere[6] = {0x02, 0x0E, 0x1A, 0x2B, 0x3C, 0x4D};
    EXPECT_EQ(_ToskOstraTestTransmitAndReceiveLockStep(node, params, elsewhere, 0, nullptr, &stop), 0xC5DB7014u);
    EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 8u);
    EXPECT_EQ(node->DiagsStats.PacketsReceived, 0u);
    _VekFreeMemory(params, __FILE__, __LINE__);
    VekStopAdapter(node->AdapterHandle);
    ExpectCleanLog();
}

}  // namespace

}  // namespace module5_ostra_d_test
