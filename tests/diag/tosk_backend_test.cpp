// The back ends of modules 0 and 3 on the simulated platform, on the diagnostics library's own road: listing and
// opening nodes with the tools' flags and with transmit and receive, the tables their facts select, the default
// loopback mode, the family slots, the supported-test lists, and the test module's node that no back end claims.
// Tests run through those tables end to end are in tosk_backend_e2e_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "brel_d.h"
#include "m111.h"
#include "m144.h"
#include "m402.h"
#include "mailbox.h"
#include "process.h"
#include "pci.h"
#include "pci_i.h"
#include "prax_d.h"
#include "simapi.h"
#include "simcard.h"
#include "toskpacket.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "toskvirttests.h"
#include "vekadapter.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "nvm_seal.h"

namespace diag_tosk_backend_test {

namespace {

using namespace backendtest;

// ---- Module 0 on the m144 ------------------------------------------------------------------------------------------

// One way of opening the m144 and what the node gets.
struct M144Case {
    const char *Name;
    std::string Extra;
    UINT32 Flags;
    UINT32 Mode;  // DefaultLoopbackMode
    BOOLEAN TxRx;
    UINT32 Media;
    const char *Cable;  // the cable-quality function slot 44 names ("" none)
};

const M144Case kM144Cases[] = {
    {"tool flags", "", kToolFlags, VEK_LOOPBACK_MODE_PHY, FALSE, 0xFFFF, ""},
    {"transmit and receive, copper", "", kTxRxFlags, VEK_LOOPBACK_MODE_PHY, TRUE, VEK_MEDIA_TYPE_COPPER,
     "_ToskQjLsiGetCableQuality"},
    // The external PHY is of the M88 class, which no cable row names for this MAC.
    {"transmit and receive, external PHY over SGMII", R"(, "media": "sgmii_mdio")", kTxRxFlags,
     VEK_LOOPBACK_MODE_MAC, TRUE, VEK_MEDIA_TYPE_COPPER, ""},
    {"transmit and receive, blocked PHY reset: no PHY loopback listed",
     R"(, "faults": {"phy_reset_blocked": true})", kTxRxFlags | 0x10, VEK_LOOPBACK_MODE_MAC, TRUE,
     VEK_MEDIA_TYPE_COPPER, "_ToskQjLsiGetCableQuality"},
    {"tool flags, blocked PHY reset", R"(, "faults": {"phy_reset_blocked": true})", kToolFlags | 0x10,
     VEK_LOOPBACK_MODE_PHY, FALSE, 0xFFFF, ""},
};

class M144Node : public BackEnd, public ::testing::WithParamInterface<M144Case> {};

TEST_P(M144Node, TableOfItsFactsAndItsDefaultLoopback) {
    const M144Case &c = GetParam();
    TOSK_ADAPTER_NODE *node = Open(M144(c.Extra), c.Flags);
    ASSERT_NE(node, nullptr);
    BREL_DIAG_FACTS facts;
    _ToskBrelReadFacts(node, &facts);
    EXPECT_EQ(facts.MacType, 65u);
    EXPECT_EQ(facts.TxRx, c.TxRx);
    EXPECT_EQ(static_cast<UINT32>(facts.MediaType), c.Media);
    ExpectTable(node, [&](TOSK_SLOT_CHOICE *choices) { _ToskBrelChooseSlots(&facts, choices); });
    EXPECT_EQ(node->DefaultLoopbackMode, c.Mode);
    EXPECT_NE(node->HardwareStats, nullptr);
    // What every m144 table holds, opened either way.
    EXPECT_EQ(node->FunctionTable.ToskFuncTestTransmitAndReceiveLockStep, &_ToskGenericTestTransmitAndReceiveLockStep);
    EXPECT_EQ(node->FunctionTable.ToskFuncGetSupportedTests, &_ToskBrelGetSupportedTests);
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskBrelChooseSlots(&facts, choices);
    EXPECT_EQ(Choice(choices, 24), "_ToskM115TestAdapterRegisters");
    EXPECT_EQ(Choice(choices, 97), "_ToskBrelTestOverheatingAlarms");
    const bool copper = c.TxRx && c.Media == VEK_MEDIA_TYPE_COPPER;
    EXPECT_EQ(Choice(choices, 23), copper ? "" : "_ToskBrelTestTransceiverLoopback");
    EXPECT_EQ(Choice(choices, 44), c.Cable);
    EXPECT_EQ(Choice(choices, 82), *c.Cable != '\0' ? "_ToskBrelTdrTest" : "");
    EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
}

INSTANTIATE_TEST_SUITE_P(Openings, M144Node, ::testing::ValuesIn(kM144Cases));

TEST_F(BackEnd, M144FamilySlots) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    TOSK_FUNCTION_TABLE &table = node->FunctionTable;

    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    EXPECT_EQ(table.ToskFuncGetDefaultLinkSettings(node, &settings), VEK_SUCCESS);
    EXPECT_EQ(settings.AutoNegEnabled, TRUE);
    EXPECT_EQ(static_cast<UINT32>(settings.AutoNegAdvertisedSpeedDuplex), 0x2Fu);
    EXPECT_EQ(static_cast<UINT32>(settings.AutoNegAdvertisedFlowControl), 1u);
    EXPECT_EQ(static_cast<UINT32>(settings.ForcedSpeedDuplex), 0u);
    EXPECT_EQ(settings.Size, 0u);  // left as the caller zeroed it

    TOSK_IEEE_STATS ieee;
    std::memset(&ieee, 0, sizeof ieee);
    ieee.ExpectedPackets = 0x1234;
    EXPECT_EQ(table.ToskFuncGetIeeeStats(node, &ieee), VEK_SUCCESS);
    EXPECT_EQ(ieee.ExpectedPackets, 0x1234u);
    EXPECT_EQ(table.ToskFuncGetIeeeStats(node, nullptr), VEK_INVALID_PARAMETER);

    UINT64 bytes = 7;
    EXPECT_EQ(table.ToskFuncGetTotalBytesTransmitted(node, &bytes), VEK_SUCCESS);
    EXPECT_EQ(table.ToskFuncGetTotalBytesReceived(node, &bytes), VEK_SUCCESS);
    EXPECT_EQ(table.ToskFuncGetTotalBytesReceived(node, nullptr), VEK_INVALID_PARAMETER);

    // The block is replaced, not lost, when slot 8 runs again; a null node is refused.
    EXPECT_EQ(table.ToskFuncAllocateHwStats(node), VEK_SUCCESS);
    EXPECT_NE(node->HardwareStats, nullptr);
    EXPECT_EQ(table.ToskFuncAllocateHwStats(nullptr), VEK_INVALID_PARAMETER);

    // Without a block the IEEE counters cannot be read.
    _VekFreeMemory(node->HardwareStats, __FILE__, __LINE__);
    node->HardwareStats = nullptr;
    EXPECT_EQ(table.ToskFuncGetIeeeStats(node, &ieee), VEK_RESOURCE_ALLOCATION_FAILED);

    // The list through the slot: capacity 0, a null count.
    UINT32 count = 0;
    UINT32 ids[67];
    EXPECT_EQ(table.ToskFuncGetSupportedTests(node, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_GT(count, 10u);
    EXPECT_EQ(table.ToskFuncGetSupportedTests(node, nullptr, ids), VEK_INVALID_PARAMETER);
}

// ---- Module 3 on the m402 ------------------------------------------------------------------------------------------

struct M402Case {
    const char *Name;
    std::string Device;
    std::string Extra;
    UINT32 Flags;
    UINT32 Mode;
};

const M402Case kM402Cases[] = {
    {"tool flags: transceiver loopback", "4A9C", "", kToolFlags, VEK_LOOPBACK_MODE_TRANSCEIVER},
    {"transmit and receive on the backplane: no PHY loopback listed, MAC", "4A9C", "", kTxRxFlags,
     VEK_LOOPBACK_MODE_MAC},
    {"transmit and receive on copper: PHY loopback listed", "4AA4", "", kTxRxFlags, VEK_LOOPBACK_MODE_PHY},
    // Init flag 0x10 lets the module honour the manageability veto.
    {"transmit and receive on copper, manageability vetoes PHY resets", "4AA4",
     R"(, "faults": {"mng_veto": true})", kTxRxFlags | 0x10, VEK_LOOPBACK_MODE_MAC},
};

class M402Node : public BackEnd, public ::testing::WithParamInterface<M402Case> {};

TEST_P(M402Node, TableOfItsFactsAndItsDefaultLoopback) {
    const M402Case &c = GetParam();
    TOSK_ADAPTER_NODE *node = Open(M402(c.Device, c.Extra), c.Flags);
    ASSERT_NE(node, nullptr);
    PRAX_DIAG_FACTS facts;
    _ToskPraxReadFacts(node, &facts);
    EXPECT_EQ(facts.Generation, 0x30002u);
    ExpectTable(node, [&](TOSK_SLOT_CHOICE *choices) { _ToskPraxChooseSlots(&facts, choices); });
    EXPECT_EQ(node->DefaultLoopbackMode, c.Mode);
    EXPECT_NE(node->HardwareStats, nullptr);
    if ((c.Flags & VEK_INIT_FLAG_TX_RX) == 0) {
        TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
        _ToskPraxChooseSlots(&facts, choices);
        for (UINT32 slot : {19u, 44u, 96u}) EXPECT_EQ(Choice(choices, slot), "") << slot;
    }
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
}

INSTANTIATE_TEST_SUITE_P(Openings, M402Node, ::testing::ValuesIn(kM402Cases));

// ---- the register test of the later controllers: the m144's and m145's reset values, the PHY on copper
TEST_F(BackEnd, M144RegisterTestFindsTheResetValuesAndLeavesTheAdapterStopped) {
    for (const char *extra : {"", R"(, "media": "serdes")"}) {
        SCOPED_TRACE(extra);
        TOSK_ADAPTER_NODE *node = Open(M144(extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 failing = 0, stop = 0;
        EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), VEK_SUCCESS);
        EXPECT_EQ(failing, 0xFFFFFFFFu);  // every row passed
        EXPECT_TRUE(static_cast<VEK_ADAPTER_STRUCTURE *>(node->AdapterHandle)->AdapterStopped);
        // A stop flag already set ends the walk at once: nothing failed.
        failing = 0;
        stop = 1;
        EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), VEK_SUCCESS);
        EXPECT_EQ(failing, 0xFFFFFFFFu);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
    // A register that comes back from the reset with a wrong value: the test fails and names it.
    TOSK_ADAPTER_NODE *node = Open(M144(R"(, "faults": {"wrong_reset_value": 56})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    UINT32 failing = 0, stop = 0;
    EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), 0xC5DB8001u);
    EXPECT_EQ(failing, 0x38u);
    TearDown();
    // The PHY on copper: no PHY on MDIO, or every MDIC command failing: register 4 is never read after the reset.
    const struct {
        const char *faults;
        UINT32 status;
    } phy_cases[] = {{R"("phy_absent": true)", 0xC5DB8011}, {R"("mdic_error": 0)", 0xC5DB8011}};
    for (const auto &c : phy_cases) {
        SCOPED_TRACE(c.faults);
        node = Open(M144(std::string(R"(, "faults": {)") + c.faults + "}"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        failing = 0;
        EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), c.status);
        EXPECT_EQ(failing, 0xFFFFFFFFu);  // the registers passed
        TearDown();
    }
}
// ---- end of the register test of the later controllers

// ---- the interrupt test of the gigabit family on the m144: every cause by software, then each as an MSI message
TEST_F(BackEnd, M144InterruptTestRaisesEveryCauseAndLeavesThemMasked) {
    const struct {
        const char *faults;
        UINT32 status;
        uint64_t messages;  // MSI messages the card wrote
    } cases[] = {
        {"", VEK_SUCCESS, 12},  // the twelve causes of the type, each once
        {R"("irq_stuck_cause": 12)", 0xC5DB8002, 0},   // the cause register never shows it: no MSI run
        {R"("irq_no_message": true)", 0xC5DB8002, 0},  // the causes set, the first message never arrives
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        TOSK_ADAPTER_NODE *node = Open(M144(std::string(R"(, "faults": {)") + c.faults + "}"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        sim::m144_clear_log(kM144);
        EXPECT_EQ(ToskTestAdapterInterrupt(node), c.status);
        const std::vector<std::string> log = sim::m144_log(kM144);
        EXPECT_EQ(static_cast<uint64_t>(std::count_if(log.begin(), log.end(),
                                                      [](const std::string &line) { return line.rfind("irq msi ", 0) == 0; })),
                  c.messages);
        // Every cause masked, the adapter stopped, the test's buffers gone and the MSI capability as it was.
        UINT32 mask = 0xFFFFFFFF;
        EXPECT_EQ(VekReadMacRegister32(node->AdapterHandle, 0xD0, &mask), VEK_SUCCESS);
        EXPECT_EQ(mask, 0u);
        EXPECT_TRUE(static_cast<VEK_ADAPTER_STRUCTURE *>(node->AdapterHandle)->AdapterStopped);
        EXPECT_EQ(node->InterruptInfo.MsiMessagePage, nullptr);
        EXPECT_EQ(node->InterruptInfo.MsixVectors, nullptr);
        UINT32 msi = 0xFFFFFFFF;
        VekReadPciConfig32(node->DeviceLocation, 0x50 / 4, &msi);
        EXPECT_EQ(msi & 0x00010000u, 0u);  // MSI off again
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

TEST_F(BackEnd, GigabitCauseSetsByMacType) {
    const struct {
        VEK_MAC_TYPE Mac;
        UINT32 Causes;
    } cases[] = {{0, 0xDF},        {1, 0x1FF},       {5, 0xDF},        {6, 0x6DF},       {7, 0x196DF},
                 {31, 0x782D7},    {52, 0x3F92FF},   {53, 0x196DF},    {60, 0x17F47EDF}, {61, 0x196DF},
                 {62, 0x57D4FBFD}, {65, 0x196DF}};
    for (const auto &c : cases) {
        BOOLEAN bits[32];
        std::memset(bits, 0xAA, sizeof bits);
        _ToskBrelDetermineInterruptBits(c.Mac, bits);
        UINT32 causes = 0;
        for (UINT32 bit = 0; bit < 32; ++bit) {
            EXPECT_TRUE(bits[bit] == TRUE || bits[bit] == FALSE) << c.Mac << " bit " << bit;
            if (bits[bit] == TRUE) causes |= 1u << bit;
        }
        EXPECT_EQ(causes, c.Causes) << c.Mac;
    }
}

// The propagation check, which no test slot calls: the simulated platform delivers no interrupt to the system.
TEST_F(BackEnd, M144InterruptPropagationReportsWhatTheSystemSaw) {
    TOSK_ADAPTER_NODE *node = Open(M144(""), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::m144_clear_log(kM144);
    EXPECT_EQ(_ToskBrelTestInterruptPropagation(node), FALSE);
    const std::vector<std::string> log = sim::m144_log(kM144);
    EXPECT_NE(std::find(log.begin(), log.end(), "irq cause set 0x1"), log.end());  // cause 0 raised, unmasked
    UINT32 mask = 0xFFFFFFFF;
    EXPECT_EQ(VekReadMacRegister32(node->AdapterHandle, 0xD0, &mask), VEK_SUCCESS);
    EXPECT_EQ(mask, 0u);
}
// ---- end of the interrupt test of the gigabit family

// ---- the MSI-X test of the gigabit family on the m144 (the m116 kind): each vector masked while its cause is
// raised, its message held back until unmasked, the causes auto-cleared, and the table and configuration as before
TEST_F(BackEnd, M144MsixTestDeliversEachVectorOnUnmaskAndPutsTheTableBack) {
    const std::string kBars = R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])";
    const std::string kTable = R"(, "msix": {"bar": 1, "offset": "0x0", "vectors": 4})";
    const struct {
        std::string extra;
        UINT32 status;
        unsigned vectors;   // the capability's table size
        unsigned messages;  // MSI-X messages written
    } cases[] = {
        {kBars, VEK_SUCCESS, 8, 8},
        {kBars + kTable, VEK_SUCCESS, 4, 4},  // the vectors beyond the table are never raised
        {kBars + R"(, "faults": {"irq_lost_vector": 3})", 0xC5DB8002, 8, 3},
        {kBars + R"(, "faults": {"irq_stuck_cause": 1})", 0xC5DB8002, 8, 1},
        {kBars + R"(, "faults": {"irq_no_auto_clear": true})", 0xC5DB8002, 8, 8},
        {kBars + R"(, "faults": {"irq_no_message": true})", 0xC5DB8002, 8, 0},  // the word keeps its 0x55 fill
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        TOSK_ADAPTER_NODE *node = Open(M144(c.extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        // A table and interrupt configuration of the driver's own, which the run must leave as they are.
        UINT32 capability = 0;
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &capability);
        ASSERT_EQ((capability >> 16) & 0x7FF, c.vectors - 1);
        for (UINT32 v = 0; v < c.vectors; ++v) {
            ASSERT_EQ(VekWriteMsixMemory32(node->AdapterHandle, 4 * v + 0, 0xFEE00000 + 16 * v), VEK_SUCCESS);
            ASSERT_EQ(VekWriteMsixMemory32(node->AdapterHandle, 4 * v + 2, 0x40 + v), VEK_SUCCESS);
        }
        std::vector<uint32_t> before(4 * c.vectors);
        for (UINT32 v = 0; v < c.vectors; ++v) ASSERT_TRUE(sim::msix_vector(kM144, v, &before[4 * v]));
        sim::m144_clear_log(kM144);

        EXPECT_EQ(ToskTestAdapterMsiXInterrupt(node), c.status);

        const std::vector<std::string> log = sim::m144_log(kM144);
        EXPECT_EQ(static_cast<unsigned>(std::count_if(log.begin(), log.end(),
                                                      [](const std::string &line) {
                                                          return line.rfind("irq msix ", 0) == 0 &&
                                                                 line.find(" = ") != std::string::npos;
                                                      })),
                  c.messages);
        for (unsigned v = c.vectors; v < 8; ++v) {
            EXPECT_EQ(std::find_if(log.begin(), log.end(),
                                   [&](const std::string &line) {
                                       return line.rfind("irq msix " + std::to_string(v) + " ", 0) == 0;
                                   }),
                      log.end())
                << v;
        }
        std::vector<uint32_t> after(4 * c.vectors);
        for (UINT32 v = 0; v < c.vectors; ++v) ASSERT_TRUE(sim::msix_vector(kM144, v, &after[4 * v]));
        EXPECT_EQ(after, before);
        UINT32 control = 0;
        VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &control);
        EXPECT_EQ(control, capability);  // MSI-X off and unmasked as it was
        UINT32 value = 0xFFFFFFFF;
        for (UINT32 offset : {0x1514u, 0x1524u, 0x152Cu, 0x00D0u}) {
            EXPECT_EQ(VekReadMacRegister32(node->AdapterHandle, offset, &value), VEK_SUCCESS);
            EXPECT_EQ(value, 0u) << std::hex << offset;
        }
        EXPECT_TRUE(static_cast<VEK_ADAPTER_STRUCTURE *>(node->AdapterHandle)->AdapterStopped);
        EXPECT_EQ(node->InterruptInfo.MsixVectors, nullptr);
        EXPECT_EQ(node->InterruptInfo.MsixMessagePage, nullptr);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

// A masked vector's message waits in the platform's pending bits and goes out when the vector is unmasked.
TEST_F(BackEnd, M144MaskedVectorKeepsItsMessagePendingUntilUnmasked) {
    TOSK_ADAPTER_NODE *node =
        Open(M144(R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}])"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    VEK_ADAPTER_HANDLE h = node->AdapterHandle;
    UINT32 capability = 0;
    VekReadPciConfig32(node->DeviceLocation, 0x70 / 4, &capability);
    VekWritePciConfig32(node->DeviceLocation, 0x70 / 4, capability | 0x80000000u);
    UINT64 physical = 0;
    void *page = _VekAllocateDeviceDmaMemory(h, 4096, 4096, &physical, __FILE__, __LINE__);
    ASSERT_NE(page, nullptr);
    VekKMemset(page, 0, 4096);
    ASSERT_EQ(VekWriteMsixMemory32(h, 4 * 2 + 0, static_cast<UINT32>(physical)), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(h, 4 * 2 + 1, static_cast<UINT32>(physical >> 32)), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(h, 4 * 2 + 2, 0x1234), VEK_SUCCESS);  // vector 2 stays masked
    VekWriteMacRegister32(h, 0x152C, 0x4);  // auto-clear cause 2
    VekWriteMacRegister32(h, 0x1524, 0x4);
    VekWriteMacRegister32(h, 0x1520, 0x4);
    UINT32 word = 0;
    VekKtoUMemcpy(&word, page, 4);
    EXPECT_EQ(word, 0u);
    sim::MsixCapability cap = sim::msix_capability(kM144);
    EXPECT_EQ(cap.vectors, 8u);
    EXPECT_EQ(sim::register_peek(kM144, 0, 0x1580), 0x4u);  // the cause waits with its message
    ASSERT_EQ(VekWriteMsixMemory32(h, 4 * 2 + 3, 0), VEK_SUCCESS);
    VekKtoUMemcpy(&word, page, 4);
    EXPECT_EQ(word, 0x1234u);
    EXPECT_EQ(sim::register_peek(kM144, 0, 0x1580), 0u);  // auto-cleared after delivery
    _VekFreeDeviceDmaMemory(h, page, __FILE__, __LINE__);
    VekWritePciConfig32(node->DeviceLocation, 0x70 / 4, capability);
}

TEST_F(BackEnd, GigabitMsixTestRefusesMacTypesWithoutIt) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    auto *adapter = static_cast<VEK_ADAPTER_STRUCTURE *>(node->AdapterHandle);
    const VEK_MAC_TYPE saved = adapter->VekMacType;
    adapter->VekMacType = 20;  // the m111
    EXPECT_EQ(_ToskBrelTestMsiXInterrupts(node), 0xC5DA2026u);
    adapter->VekMacType = saved;
}
// ---- end of the MSI-X test of the gigabit family

// ---- the manageability firmware tests of the gigabit family on a part without GVR
TEST_F(BackEnd, M144FirmwareTestsReportNoGvr) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ToskTestGvr(node), VEK_NOT_IMPLEMENTED);  // test 16 not listed
    UINT32 overall = 9, code = 9, codes = 9;
    EXPECT_EQ(ToskGetGvrStatus(node, &overall, &code, &codes), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(overall, TOSK_GVR_NOT_IMPLEMENTED);
    EXPECT_EQ(code, TOSK_GVR_ADAPTER_NOT_GVR);
    EXPECT_EQ(codes, 0u);
    EXPECT_EQ(_ToskBrelIsDeviceIdGvrCapable(0x2DB0), TRUE);  // module 0's device in the role of 0x3B72
    EXPECT_EQ(_ToskBrelIsDeviceIdGvrCapable(0x3B72), FALSE);
    EXPECT_EQ(_ToskBrelIsDeviceIdGvrCapable(0x2D7F), FALSE);
}

// The GVR device: the m113 keeping its NVM in the controller's own flash (word 0x10 bits 3:2 set), its firmware in the
// GVR mode (FWSM 0x8006, codes 20 in bits 24:19) on a part built for it. Id 16 runs the firmware's self test through
// the host interface; the status report classifies each failure.
std::string GvrFunction(const std::string &Flash, const std::string &Firmware, const std::string &Faults) {
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2DB0", "model": "m111", "variant": "m113",
               "flash": {"chip": "family128k", "image": ")" +
           Flash + R"("}, "link_partner": {}, "firmware": {)" + Firmware + R"(}, "faults": {)" + Faults + "}}";
}

std::string GvrFlash(const testsupport::TempDir &Dir) {
    std::vector<UINT16> words(2048, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x10] = 0x000C;
    words[0x11] = 0x00C7;
    words[0x12] = 0x4000;
    testsupport::Seal(words, 0x3F);
    std::string bytes(0x20000, '\xFF');
    std::memcpy(bytes.data(), words.data(), 2 * words.size());
    const std::filesystem::path path = Dir / "gvr-flash.bin";
    testsupport::WriteFile(path, bytes);
    return path.string();
}

TEST_F(BackEnd, GvrDeviceRunsTheFirmwaresSelfTestAndReportsWhyItFails) {
    constexpr const char *kGvr = R"("fwsm": "0x00A08006", "gvr": true)";
    const struct {
        const char *Name;
        const char *Firmware;
        const char *Faults;
        VEK_STATUS Test;        // id 16
        UINT32 Overall, Code;   // the status report
        VEK_STATUS Report;
    } cases[] = {
        {"a healthy firmware", kGvr, "", VEK_SUCCESS, TOSK_GVR_PASSED, 0x119, VEK_SUCCESS},
        {"a self test that fails", kGvr, R"("gvr_result": 288)", 0xC5DB8010, TOSK_GVR_FAILED, 0x120, VEK_SUCCESS},
        {"a self test that never answers", kGvr, R"("gvr_silent": true)", 0xC5DB8010, TOSK_GVR_FAILED, 0, VEK_SUCCESS},
        {"the firmware's state moving", kGvr, R"("gvr_silent": true, "fw_state_moving": true)", 0xC5DB8010,
         TOSK_GVR_FAILED, TOSK_GVR_FW_RESET_LOOP, VEK_SUCCESS},
        {"the firmware's clock stopped", kGvr, R"("gvr_silent": true, "fw_clock_stopped": true)", 0xC5DB8010,
         TOSK_GVR_FAILED, TOSK_GVR_FW_CLOCK_ERROR, VEK_SUCCESS},
        {"the firmware in another mode", R"("fwsm": "0x00A08004", "gvr": true)", "", 0xC5DB8010, TOSK_GVR_FAILED,
         TOSK_GVR_DISABLED, VEK_SUCCESS},
        {"a part not built for GVR", R"("fwsm": "0x00A08006")", "", 0xC5DB800F, TOSK_GVR_FAILED,
         TOSK_GVR_ADAPTER_NOT_GVR, VEK_SUCCESS},
        {"no firmware", R"("gvr": true)", "", 0xC5DB800E, TOSK_GVR_FAILED, TOSK_GVR_DISABLED, VEK_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir dir;
        TOSK_ADAPTER_NODE *node = Open(GvrFunction(GvrFlash(dir), c.Firmware, c.Faults), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(ToskIsTestSupported(node, 16), TRUE);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 16, &stop, nullptr, nullptr), c.Test);
        UINT32 overall = 9, code = 9, codes = 9;
        EXPECT_EQ(ToskGetGvrStatus(node, &overall, &code, &codes), c.Report);
        EXPECT_EQ(overall, c.Overall);
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(codes, std::string(c.Firmware).find("0x00A0") != std::string::npos ? 20u : 0u);  // FWSM's codes
        EXPECT_TRUE(sim::m111_log_problems("0000:07:00.0").empty());
        TearDown();
    }
}

// The firmware interface test sends the null command only while the host interface is on.
TEST_F(BackEnd, FirmwareInterfaceTestSendsNothingWhileTheInterfaceIsOff) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "firmware present" : "no firmware");
        testsupport::TempDir dir;
        TOSK_ADAPTER_NODE *node =
            Open(GvrFunction(GvrFlash(dir), present ? R"("fwsm": "0x8006", "gvr": true)" : R"("gvr": true)", ""),
                 kTxRxFlags);
        ASSERT_NE(node, nullptr);
        const auto commands = [] {
            const std::vector<std::string> log = sim::m111_log("0000:07:00.0");
            return std::count_if(log.begin(), log.end(),
                                 [](const std::string &line) { return line.rfind("hi command 0x00", 0) == 0; });
        };
        const auto before = commands();
        EXPECT_EQ(ToskTestFirmwareInterface(node), VEK_SUCCESS);
        EXPECT_EQ(commands() - before, present ? 1 : 0);
        TearDown();
    }
}
// ---- end of the manageability firmware tests

// ---- the PHY power-down and link-disconnect tests on the m114's xk PHY (PHY type 8)
std::string M114Function(const testsupport::TempDir &Dir, const std::string &Extra) {
    std::vector<UINT16> words(256, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x0A] = 0x4000;
    words[0x12] = 0x4000;
    testsupport::Seal(words, 0x3F);
    std::string bytes(2 * words.size(), '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    const std::filesystem::path path = Dir / "m114-eeprom.bin";
    testsupport::WriteFile(path, bytes);
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D50", "model": "m111", "variant": "m114",
               "nvm": ")" + path.string() + "\"" + Extra + "}";
}

TEST_F(BackEnd, XkPhyTestsPowerItDownAndSeeItSleepWithoutACable) {
    const std::string at = "0000:07:00.0";
    const auto powered_down = [](TOSK_ADAPTER_NODE *Node) {
        UINT32 control = 0;
        EXPECT_EQ(VekReadMacRegister32(Node->AdapterHandle, 0, &control), VEK_SUCCESS);
        return (control & 0x01000000) != 0;
    };
    const struct {
        const char *Name;
        const char *Extra;
        UINT32 Id;
        VEK_STATUS Status;
    } cases[] = {
        {"power-down", R"(, "link_partner": {})", 42, VEK_SUCCESS},
        {"a PHY that keeps answering", R"(, "link_partner": {}, "faults": {"phy_answers_powered_down": true})", 42,
         0xC5DB8011},
        {"the preparation with a partner", R"(, "link_partner": {})", 43, VEK_SUCCESS},
        {"the preparation without one", "", 43, 0xC5DA2008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir dir;
        TOSK_ADAPTER_NODE *node = Open(M114Function(dir, c.Extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(ToskIsTestSupported(node, c.Id), TRUE);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, nullptr, nullptr), c.Status);
        EXPECT_FALSE(powered_down(node));
        EXPECT_EQ(sim::m111_phy(at).read(2), 0x0141);
        EXPECT_TRUE(sim::m111_log_problems(at).empty());
        TearDown();
    }
    // The check after the preparation: the cable pulled, the PHY sleeps once its energy detection is on; with the
    // cable in it never does.
    for (const bool pulled : {true, false}) {
        SCOPED_TRACE(pulled ? "cable pulled" : "cable in");
        testsupport::TempDir dir;
        TOSK_ADAPTER_NODE *node = Open(M114Function(dir, R"(, "link_partner": {})"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(ToskTestLinkDisconnect(node, TRUE, nullptr), VEK_SUCCESS);
        if (pulled) sim::m111_phy(at).set_cable(false);
        EXPECT_EQ(ToskTestLinkDisconnect(node, FALSE, nullptr), pulled ? VEK_SUCCESS : 0xC5DB8011);
        TearDown();
    }
    // A preparation whose PHY writes fail (the first, the energy detection, or the second, the reset) prepared
    // nothing: it answers the write's failure, not success.
    for (const int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        testsupport::TempDir dir;
        TOSK_ADAPTER_NODE *node = Open(M114Function(dir, R"(, "link_partner": {})"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        static int writes, fail_at;
        writes = 0;
        fail_at = failing;
        static VEK_STATUS (*real)(VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT16);
        auto &slot = static_cast<VEK_ADAPTER_STRUCTURE *>(node->AdapterHandle)->NdiFunctions.VekFuncWritePhyRegister16;
        real = slot;
        slot = [](VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT16 Value) -> VEK_STATUS {
            return ++writes == fail_at ? VEK_HARDWARE_FAILURE : real(Handle, Offset, Value);
        };
        EXPECT_EQ(ToskTestLinkDisconnect(node, TRUE, nullptr), VEK_HARDWARE_FAILURE);
        EXPECT_EQ(writes, failing);
        TearDown();
    }
}

TEST_F(BackEnd, M144RefusesTheXkPhyTests) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(_ToskBrelTestPhyPowerDown(node), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(_ToskBrelTestLinkDisconnect(node, FALSE, nullptr), VEK_NOT_IMPLEMENTED);
}
// ---- end of the PHY power-down and link-disconnect tests

// ---- the mailbox test of the gigabit family: the m116 PF sends one word to its first VF's buffer and reads it back
TEST_F(BackEnd, M116MailboxTestSendsOneWordToItsFirstVf) {
    for (const bool dropping : {false, true}) {
        SCOPED_TRACE(dropping ? "a mailbox dropping writes" : "a sound mailbox");
        const std::string function = R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D5B",
            "model": "m144", "nvm": "builtin:m144-placeholder-serial", "link_partner": "plug",
            "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"},
                     {"type": "mem32", "size": "0x40000", "address": "0xC0100000"}],
            "sriov": {"total_vfs": 7, "vf_device": "0x2D61"}, "faults": {"mbx_drop_writes": )" +
                                     std::string(dropping ? "true" : "false") + "}}";
        TOSK_ADAPTER_NODE *pf = Open(function, kTxRxFlags);
        ASSERT_NE(pf, nullptr);
        ASSERT_EQ(VekEnableVirtualDevices(pf->AdapterHandle, 1, TRUE), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *vfs = nullptr;
        ASSERT_EQ(ToskGenerateVirtualAdapterList(pf->AdapterHandle, &vfs), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *vf = ToskGetNthAdapter(vfs, 0);
        ASSERT_NE(vf, nullptr);
        UINT32 stop = 0;
        EXPECT_EQ(_ToskTestIovMailbox(pf, vf, &stop), dropping ? 0xC5DB7014 : VEK_SUCCESS);
        EXPECT_EQ(sim::m144_mailbox(kM144).word(0, 0), dropping ? 0u : 0xDEADBEEFu);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        ToskFreeAdapterList(&vfs);
        TearDown();
    }
}
// ---- end of the mailbox test

// ---- the NVM test of the gigabit family on the m144: checksum, size word, signature, the hardware's NVM-valid bit
TEST_F(BackEnd, M144EepromTestJudgesTheImageAndWritesNothing) {
    // Word 0x12 of port 0's section with other signature bits, the section's checksum sealed again.
    const auto resign = [] {
        sim::nvm_write_word(kM144, 0x12, 0x8000);
        uint16_t sum = 0;
        for (size_t word = 0; word < 0x3F; ++word) sum = static_cast<uint16_t>(sum + sim::nvm_read_word(kM144, word));
        sim::nvm_write_word(kM144, 0x3F, static_cast<uint16_t>(0xBABA - sum));
    };
    const struct {
        const char *name;
        const char *faults;
        bool resigned;
        UINT32 status;
    } cases[] = {
        {"a sound image", "", false, VEK_SUCCESS},
        {"a section whose checksum is wrong", R"("bad_section": 0)", false, 0xC5DB8006},
        {"the hardware finds no valid NVM", R"("eeprom_not_present": true)", false, 0xC5DB8006},
        {"the signature word cannot be read", R"("bad_word": 18)", false, 0xC5DB8006},
        {"a sealed image without the signature", "", true, 0x45DB7019},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TOSK_ADAPTER_NODE *node = Open(M144(std::string(R"(, "faults": {)") + c.faults + "}"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        if (c.resigned) resign();
        std::vector<uint16_t> before(4096);
        for (size_t word = 0; word < before.size(); ++word) before[word] = sim::nvm_read_word(kM144, word);
        sim::m144_clear_log(kM144);
        EXPECT_EQ(ToskTestEeprom(node), c.status);
        for (size_t word = 0; word < before.size(); ++word) {
            ASSERT_EQ(sim::nvm_read_word(kM144, word), before[word]) << "word " << word;
        }
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}
// ---- end of the NVM test of the gigabit family

TEST_F(BackEnd, M402FamilySlots) {
    TOSK_ADAPTER_NODE *node = Open(M402(), kToolFlags);
    ASSERT_NE(node, nullptr);
    TOSK_FUNCTION_TABLE &table = node->FunctionTable;

    // The statistics call's status is passed on; word 3 stays as the caller set it.
    TOSK_IEEE_STATS ieee;
    std::memset(&ieee, 0xFF, sizeof ieee);
    ieee.ExpectedPackets = 0x1234;
    const VEK_STATUS statistics = VekGetAdapterStatistics(node->AdapterHandle, node->HardwareStats, PRAX_HW_STATS_SIZE);
    EXPECT_EQ(table.ToskFuncGetIeeeStats(node, &ieee), statistics);
    EXPECT_EQ(ieee.ExpectedPackets, 0x1234u);
    EXPECT_EQ(ieee.GoodPacketsReceived, 0u);
    EXPECT_EQ(ieee.TotalPacketsReceived, 0u);

    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    EXPECT_EQ(table.ToskFuncGetDefaultLinkSettings(node, &settings), VEK_SUCCESS);
    EXPECT_EQ(settings.Size, 32u);
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(settings.AutoNegEnabled == TRUE ? static_cast<UINT32>(settings.ForcedSpeedDuplex)
                                              : static_cast<UINT32>(settings.AutoNegAdvertisedSpeedDuplex),
              0u);

    UINT64 bytes = 7;
    EXPECT_EQ(table.ToskFuncGetTotalBytesTransmitted(node, &bytes), VEK_SUCCESS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(table.ToskFuncGetTotalBytesTransmitted(node, nullptr), VEK_INVALID_PARAMETER);

    EXPECT_EQ(table.ToskFuncAllocateHwStats(node), VEK_SUCCESS);
    EXPECT_NE(node->HardwareStats, nullptr);

    UINT32 count = 0;
    UINT32 ids[67];
    EXPECT_EQ(table.ToskFuncGetSupportedTests(node, &count, ids), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 35u);
    count = 67;
    // Second generation on the backplane, its flash in the window, time sync offered.
    EXPECT_EQ(table.ToskFuncGetSupportedTests(node, &count, ids), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT32>(ids, ids + count),
              (std::vector<UINT32>{63, 1, 3, 4, 12, 5, 2, 7, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25,
                                   26, 31, 44, 32, 33, 34, 36, 37, 39, 28, 29, 27, 41, 40, 45, 46, 30}));
}

// ---- The public list ---------------------------------------------------------------------------------------------

// ToskGetSupportedTests over each model's back end: the family's list, then 17 for the loopback tests.
TEST_F(BackEnd, SupportedTestsOfEachModel) {
    struct Model {
        std::string Function;
        UINT32 Flags;
        std::vector<UINT32> Expected;
    };
    const Model models[] = {
        // Copper M144: no FIFO test (M = 65), PHY loopback on a copper link, external loopback and TDR, MSI-X,
        // the time-sync, RSS and 5-tuple offloads it grants, the offload tests of M > 63, overheating alarms and EEE
        // on the copper link.
        {M144(), kTxRxFlags, {3, 1, 4, 12, 11, 17, 18, 31, 6, 8, 13, 5, 44, 19, 22, 20, 21, 23, 30, 41, 32, 33, 40, 46,
                              47, 48, 17}},
        // Second-generation 10 Gb on the backplane: flash in the window, no PHY loopback, time sync.
        {M402(), kToolFlags, {63, 1, 3, 4, 12, 5, 2, 7, 11, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 31, 44, 32, 33,
                              34, 36, 37, 39, 28, 29, 27, 41, 40, 45, 46, 30, 17}},
    };
    for (const Model &model : models) {
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(model.Function, model.Flags);
        ASSERT_NE(node, nullptr);
        UINT32 ids[67];
        UINT32 count = 67;
        EXPECT_EQ(ToskGetSupportedTests(node, &count, ids), VEK_SUCCESS);
        EXPECT_EQ(std::vector<UINT32>(ids, ids + std::min(count, 67u)), model.Expected) << model.Function;
    }
}

// ---- A device no back end claims ------------------------------------------------------------------------------------

TEST_F(BackEnd, TestModuleNodeOpensWithAnEmptyTable) {
    vektest::TestModule module;
    LoadMachineAndConnect(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
    vektest::Install(&module);
    ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(ToskInitializeAdapter(kTxRxFlags, node), VEK_SUCCESS);
    const TOSK_FUNCTION_TABLE empty{};
    EXPECT_EQ(std::memcmp(&node->FunctionTable, &empty, sizeof empty), 0);
    EXPECT_EQ(node->HardwareStats, nullptr);
    EXPECT_EQ(_ToskInitFuncPointers(&node->DeviceLocation, node), 0xC5DB6006u);
    for (auto entry : {ToskInitFuncPointersModule0, ToskInitFuncPointersModule1, ToskInitFuncPointersModule2,
                       ToskInitFuncPointersModule3, ToskInitFuncPointersModule4, ToskInitFuncPointersModule5,
                       ToskInitFuncPointersModule6}) {
        EXPECT_EQ(entry(&node->DeviceLocation, node), VEK_WRONG_MODULE_FOR_DEVICE);
    }
    EXPECT_EQ(std::memcmp(&node->FunctionTable, &empty, sizeof empty), 0);
    // The module goes with this test: its adapters go first.
    ToskFreeAdapterList(&list_);
    vektest::Uninstall();
}

// The frame: exactly TRUE from the claim test hands the node over; anything else leaves it untouched.
BOOLEAN g_claim = FALSE;
UINT32 g_filled = 0;
BOOLEAN Claim(VEK_DEVICE_LOCATION *) { return g_claim; }
VEK_STATUS Filler(TOSK_ADAPTER_NODE *) {
    ++g_filled;
    return 0x1234;
}

TEST(BackEndEntry, OnlyExactlyTrueHandsTheNodeToTheFiller) {
    struct Case {
        BOOLEAN Answer;
        VEK_STATUS Result;
        UINT32 Filled;
    };
    for (const Case &c : {Case{TRUE, 0x1234, 1}, Case{FALSE, VEK_WRONG_MODULE_FOR_DEVICE, 0},
                          Case{2, VEK_WRONG_MODULE_FOR_DEVICE, 0}}) {
        g_claim = c.Answer;
        g_filled = 0;
        EXPECT_EQ(_ToskRunBackEndEntry(nullptr, nullptr, Claim, Filler), c.Result);
        EXPECT_EQ(g_filled, c.Filled);
    }
    g_claim = TRUE;
    g_filled = 0;
    EXPECT_EQ(_ToskRunBackEndEntry(nullptr, nullptr, Claim, nullptr), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(g_filled, 0u);
}

}  // namespace

}  // namespace diag_tosk_backend_test
