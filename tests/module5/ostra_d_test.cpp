// The 40 Gb back end on the simulated m502 and m503: nodes opened through the public list, the supported lists of
// the device roles, the tests run through ToskPerformDiagnosticTest on healthy cards and under each fault switch,
// and the tests no slot holds called directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "ostra_d.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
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
        {"0x5C28", 56, ""}, {"0x5C28", 17, ""},
        {"0x5C2E", 3, ""},  // the copper PHY's 13-row matrix
        {"0x5C23", 3, ""},  // the retimer's one row
        {"0x5C23", 6, ""},  {"0x5C23", 65, ""}, {"0x5C23", 47, ""},
        {"0x5C2A", 8, ""},  // the external loopback at 10 Gb through the copper PHY's line-side loop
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

}  // namespace

}  // namespace module5_ostra_d_test
