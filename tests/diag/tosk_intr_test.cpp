// MSI and MSI-X: switching, the MSI-X table set-up and restore, and the MSI test on the regtest function through
// the test-only module and on an m144 function through module 0.
#include <array>
#include <cstring>

#include "interrupts.h"
#include "m144.h"
#include "regtest_fixture.h"

namespace diag_tosk_intr_test {

namespace {

using regtest::kInterruptFailed;
using regtest::kLocation;
using regtest::kNotSupported;
using regtest::RegNode;
using sim::RegTest;

// Runs the interrupt functions against simulated adapters and judges them by what the simulator
// records: configuration dwords, messages sent, the cause mask and the MSI-X table. Tests of a
// successful or failing run first open the function, then call
// ToskSetExtendedInterruptCapabilities, which fills node_->InterruptInfo with the capability
// offset, the message page and the vectors. A Snapshot before and after the run shows whether
// configuration space came back unchanged. Injected faults steer the failing paths.
constexpr unsigned kMsi = 0x50, kMsix = 0x70;

// One byte for each of the 32 cause bits; a nonzero byte selects the cause. All ones therefore
// yields 32 messages, all zeros none.
std::array<UINT8, 32> AllCauses() {
    std::array<UINT8, 32> causes{};
    causes.fill(1);
    return causes;
}

// The configuration dwords the MSI test may touch: the header's first four and both capabilities.
std::vector<uint32_t> Snapshot(const std::string &Location) {
    std::vector<uint32_t> dwords;
    // Nine dwords in a fixed order, so two snapshots compare element by element. MSI-X adds only
    // its first dword, which holds the enable bit; its vector table is read through
    // sim::msix_vector instead.
    for (unsigned offset : {0x0u, 0x4u, 0x8u, 0xCu, kMsi, kMsi + 4, kMsi + 8, kMsi + 12, kMsix}) {
        dwords.push_back(sim::config_read(Location, offset, 4));
    }
    return dwords;
}

class MsiTest : public RegNode {
  public:
    // The four register offsets go in the order ICR, ICS, IMC, IMS. M144Msi::Run uses the same
    // order with plain numbers, so a swap here would mask where it should unmask.
    VEK_STATUS RunMsi(const std::array<UINT8, 32> &Causes) {
        return _ToskGenericTestMsiInterrupts(node_, RegTest::ICR, RegTest::ICS, RegTest::IMC, RegTest::IMS,
                                             Causes.data());
    }
};

TEST_F(MsiTest, EveryCausePassesAndTheCapabilityIsLeftAsItWas) {
    Open();
    ToskSetExtendedInterruptCapabilities(node_);
    // Fatal checks, because without the offset and the page RunMsi answers kNotSupported and the
    // later expectations would say nothing about delivery.
    ASSERT_EQ(node_->InterruptInfo.MsiCapabilityOffset, kMsi);
    ASSERT_NE(node_->InterruptInfo.MsiMessagePage, nullptr);
    // Taken after the preparation, so the comparison covers only what the run itself changes.
    const auto before = Snapshot(kLocation);
    EXPECT_EQ(RunMsi(AllCauses()), VEK_SUCCESS);
    EXPECT_EQ(Snapshot(kLocation), before);
    EXPECT_EQ(sim::regtest_interrupts(kLocation).messages(), 32u);
    // A zero mask means that no cause is left able to interrupt once the run is over.
    EXPECT_EQ(sim::regtest_interrupts(kLocation).mask(), 0u);
}

TEST_F(MsiTest, AMessageThatNeverArrivesFailsAndMasksEveryCause) {
    Open(R"({"irq_no_message": true})");
    ToskSetExtendedInterruptCapabilities(node_);
    const auto before = Snapshot(kLocation);
    Console();
    EXPECT_EQ(RunMsi(AllCauses()), kInterruptFailed);
    // 0000 is what the run found in place of the expected message data BEEF.
    EXPECT_NE(Written().find(" MSI Interrupt Test: Failed. Message Received/Expected 0000/BEEF"), std::string::npos);
    EXPECT_EQ(Count(Written(), "Setting ICS"), 1u);  // the remaining causes are not tried
    EXPECT_EQ(Snapshot(kLocation), before);
    EXPECT_EQ(sim::regtest_interrupts(kLocation).mask(), 0u);
}

TEST_F(MsiTest, ACauseThatNeverSetsFailsAtThatBit) {
    Open(R"({"irq_stuck_cause": 5})");
    ToskSetExtendedInterruptCapabilities(node_);
    Console();
    EXPECT_EQ(RunMsi(AllCauses()), kInterruptFailed);
    // The message prints the cause as a mask in decimal: cause 5 is 1 << 5, which is 32.
    EXPECT_NE(Written().find("The ICR did not respond to the ICS trigger for bit 32"), std::string::npos);
    // Causes 0 to 4 pass and cause 5 is triggered before it fails, which makes six triggers.
    EXPECT_EQ(Count(Written(), "Setting ICS"), 6u);
    EXPECT_EQ(sim::regtest_interrupts(kLocation).mask(), 0u);
}

TEST_F(MsiTest, WithoutTheMsiCapabilityNothingIsTouched) {
    Open();
    // Interrupt data never prepared: no capability offset, no page.
    const auto before = Snapshot(kLocation);
    EXPECT_EQ(RunMsi(AllCauses()), kNotSupported);
    EXPECT_EQ(Snapshot(kLocation), before);
    EXPECT_EQ(sim::regtest_interrupts(kLocation).messages(), 0u);
    // The empty log adds to the two checks above that the refusal comes before any register access
    // the simulator logs.
    EXPECT_TRUE(sim::regtest_log(kLocation).empty());
}

TEST_F(MsiTest, NoSelectedCausePassesAndStillRestores) {
    Open();
    ToskSetExtendedInterruptCapabilities(node_);
    const auto before = Snapshot(kLocation);
    // The empty braces zero all 32 bytes, so no cause is selected. That counts as success, not as
    // an error.
    EXPECT_EQ(RunMsi({}), VEK_SUCCESS);
    EXPECT_EQ(Snapshot(kLocation), before);
    EXPECT_EQ(sim::regtest_interrupts(kLocation).messages(), 0u);
}

TEST_F(MsiTest, SwitchingBetweenMsiAndMsixKeepsAndRestoresBothControlWords) {
    Open();
    ToskSetExtendedInterruptCapabilities(node_);
    // Both words are read before the switch, since it changes the enable bits in them.
    const uint32_t msi = sim::config_read(kLocation, kMsi, 4), msix = sim::config_read(kLocation, kMsix, 4);
    UINT32 saved_msi = 0, saved_msix = 0;
    EXPECT_EQ(_ToskGenericSetMsiTypeInterrupts(node_, FALSE, TRUE, &saved_msi, &saved_msix), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(kLocation, kMsix, 4) & TOSK_MSIX_ENABLE, TOSK_MSIX_ENABLE);
    EXPECT_EQ(sim::config_read(kLocation, kMsi, 4) & TOSK_MSI_ENABLE, 0u);
    EXPECT_EQ(saved_msi, msi);
    EXPECT_EQ(saved_msix, msix);
    // The second call takes the same two variables that the first one filled. Whole dwords are
    // compared afterwards, so bits other than the enable bits must survive as well.
    EXPECT_EQ(_ToskGenericSetMsiTypeInterrupts(node_, TRUE, FALSE, &saved_msi, &saved_msix), VEK_SUCCESS);
    EXPECT_EQ(sim::config_read(kLocation, kMsi, 4), msi);
    EXPECT_EQ(sim::config_read(kLocation, kMsix, 4), msix);
}

TEST_F(MsiTest, MsixSetupProgramsEveryVectorAndRestoreGivesTheTableBack) {
    Open();
    ToskSetExtendedInterruptCapabilities(node_);
    const TOSK_INTERRUPT_INFO &info = node_->InterruptInfo;
    ASSERT_EQ(info.MsixVectorCount, 3u);
    // The message page as the device sees it: DMA memory at its bus address.
    auto *page = static_cast<UINT8 *>(sim::dma_memory(info.MsixVectors[0].MessageAddress, 16));
    ASSERT_NE(page, nullptr);
    // A nonzero fill makes the zero slots checked below proof that the set-up cleared them. The
    // three slots use the first 12 of the 16 bytes.
    std::memset(page, 0xEE, 16);
    // Four dwords for each of the three vectors: address low, address high, data and control. The
    // control word of vector 2 is saved[4 * 2 + 3], the last element.
    std::array<UINT32, 12> saved{};
    EXPECT_EQ(_ToskGenericSetupAndRestoreMsix(node_, saved.data(), TRUE), VEK_SUCCESS);
    for (UINT32 v = 0; v < 3; ++v) {
        EXPECT_EQ(saved[4 * v + 3], 1u) << v;  // masked at reset
        UINT32 entry[4] = {};
        ASSERT_TRUE(sim::msix_vector(kLocation, v, entry));
        EXPECT_EQ(entry[0], static_cast<UINT32>(info.MsixVectors[v].MessageAddress));
        EXPECT_EQ(entry[2], info.MsixVectors[v].InverseMask);
        // Control word 0 leaves the vector unmasked.
        EXPECT_EQ(entry[3], 0u);
        UINT32 slot = 0xFFFFFFFF;
        std::memcpy(&slot, page + 4 * v, 4);
        EXPECT_EQ(slot, 0u);
    }
    // With MSI-X on, a cause sends its vector's data to its slot; vector 2's cause stays masked at the adapter.
    UINT32 saved_msi = 0, saved_msix = 0;
    _ToskGenericSetMsiTypeInterrupts(node_, FALSE, TRUE, &saved_msi, &saved_msix);
    // IMS opens cause 1 alone, then ICS raises causes 1 and 2 (0x6). Only slot 1 may change, and
    // it receives the InverseMask of vector 1.
    sim::register_write(kLocation, 0, RegTest::IMS, 0x2);
    sim::register_write(kLocation, 0, RegTest::ICS, 0x6);
    UINT32 slots[3] = {};
    std::memcpy(slots, page, sizeof(slots));
    EXPECT_EQ(slots[0], 0u);
    EXPECT_EQ(slots[1], info.MsixVectors[1].InverseMask);
    EXPECT_EQ(slots[2], 0u);
    // MSI-X is switched off before the table is given back, so no enabled vector is left with a
    // zero address.
    _ToskGenericSetMsiTypeInterrupts(node_, TRUE, FALSE, &saved_msi, &saved_msix);

    // FALSE selects the restore, which needs the array that the TRUE call filled. Address and data
    // return to 0 and the control word to 1, masked.
    EXPECT_EQ(_ToskGenericSetupAndRestoreMsix(node_, saved.data(), FALSE), VEK_SUCCESS);
    for (UINT32 v = 0; v < 3; ++v) {
        UINT32 entry[4] = {};
        ASSERT_TRUE(sim::msix_vector(kLocation, v, entry));
        EXPECT_EQ(entry[0], 0u);
        EXPECT_EQ(entry[2], 0u);
        EXPECT_EQ(entry[3], 1u);
    }
}

// ---- An m144 function through module 0 -------------------------------------------------------------------------

class M144Msi : public ::testing::Test {
  public:
    // Faults is JSON text pasted into the machine description, so it must be a complete object;
    // "{}" stands for no faults.
    void Open(const std::string &Faults) {
        LoadMachineAndConnect(R"({"functions": [{"location": "0000:03:00.0", "vendor": "0xC41A", "device": "0x2D7F",
            "subsystem_vendor": "0xE6B9", "subsystem_device": "0xB3E4", "model": "m144",
            "nvm": "builtin:m144-placeholder-serial", "faults": )" +
                          Faults + "}]}");
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        // The node belongs to list_ and is gone once TearDown frees the list.
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(ToskInitializeAdapter(0, node_), VEK_SUCCESS);
        ToskSetExtendedInterruptCapabilities(node_);
        ASSERT_NE(node_->InterruptInfo.MsiCapabilityOffset, 0u);
    }
    // The descriptor and the PCI tables are process-wide, so they are reset along with the
    // machine; otherwise the next test would start with this one's adapter.
    void TearDown() override {
        ToskFreeAdapterList(&list_);
        Global_VekDeviceFileDescriptor = -1;
        _VekClearPciTables();
        sim::load_default_machine();
    }
    VEK_STATUS Run() {
        const auto causes = AllCauses();
        return _ToskGenericTestMsiInterrupts(node_, 0xC0, 0xC8, 0xD8, 0xD0, causes.data());
    }
    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *node_ = nullptr;
};

TEST_F(M144Msi, PassesThroughModuleZeroAndLeavesTheCapabilityAsItWas) {
    Open("{}");
    const auto before = Snapshot("0000:03:00.0");
    EXPECT_EQ(Run(), VEK_SUCCESS);
    EXPECT_EQ(Snapshot("0000:03:00.0"), before);
    size_t messages = 0;
    // rfind with position 0 matches only at the start of a line, and each match adds 1 to the
    // count.
    for (const std::string &line : sim::m144_log("0000:03:00.0")) messages += line.rfind("irq msi ", 0) == 0;
    EXPECT_EQ(messages, 32u);
}

TEST_F(M144Msi, TheNoMessageSwitchFailsTheTest) {
    Open(R"({"irq_no_message": true})");
    const auto before = Snapshot("0000:03:00.0");
    EXPECT_EQ(Run(), kInterruptFailed);
    EXPECT_EQ(Snapshot("0000:03:00.0"), before);
    EXPECT_EQ(sim::register_peek("0000:03:00.0", 0, 0xD0), 0u);  // every cause masked again
}

}  // namespace

}  // namespace diag_tosk_intr_test
