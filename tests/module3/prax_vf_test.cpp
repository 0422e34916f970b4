// A 10 Gb VF opened as an adapter of its own through the core: its bring-up beside its parent, the reset
// handshake with the PF driver's peer, its registers at their translated PF offsets, frames on its queue in MAC
// loopback with its counters past 2^32, the shared code's VF messages, the handshake's failures and a release that
// leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pf_vfs.h"
#include "pci_i.h"
#include "prax_api.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"
#include "vektxrx.h"

namespace module3_prax_vf_test {

namespace {

using simcard::Mode;
using simcard::ModeName;

constexpr const char *kPf = "0000:03:00.0";
constexpr UINT32 kHardwareFlags = 0x7F000000;  // init-flag bits 24-30: the hardware initialisation
constexpr UINT32 kTrafficFlags = 0xFF000000;   // and the rings
constexpr VEK_REGISTER kHlreg0 = 0x4240;
constexpr UINT32 kMacLoopback = 0x8000;
constexpr VEK_REGISTER kAutoc = 0x42A0;
constexpr UINT32 kForceLinkUp = 0x1;

UINT32 OpenAdapters() {
    UINT32 open = 0;
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) open += entry != nullptr;
    return open;
}

UINT32 DmaBlocks() {
    UINT32 used = 0;
    for (const VEK_LINUX_DMA_PCI_MEMORY_ENTRY &entry : Global_LinuxDmaPciMemoryTable) used += entry.Used != 0;
    return used;
}

class PraxVf : public simcard::SimCardTest {
  protected:
    // Two functions of an m402 (or m403) card with 64 VFs each, VF i at device 16 + 2i; `faults` for the first.
    void Start(const std::string &faults = "", const char *model = "m402", UINT32 vfs = 2) {
        const std::string device = std::string(model) == "m402" ? "0x4A9C" : "0x4AC0";
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + device + R"(", "model": ")" + model + "\", " +
                         (std::string(model) == "m402" ? R"("nvm": "builtin:m402-byte-reversed-vpd", )"
                                                       : R"("revision": "0x01", "flash": {"chip": "family128k"}, )") +
                         R"("sriov": {"total_vfs": 64, "first_offset": 128, "stride": 2}, )" +
                         (f == 0 ? R"("faults": {"vf_peer": true)" + (faults.empty() ? "" : ", " + faults) + "}, " : "") +
                         R"("bars": [{"type": "mem32", "size": "0x40000"}]})";
        }
        ASSERT_NO_FATAL_FAILURE(LoadInMode(R"({"functions": [)" + functions + "]}"));
        _VekClearAdapterTable();
        ASSERT_EQ(VekInitializeAdapter(pf_location_, nullptr, &pf_, 0), VEK_SUCCESS);
        ASSERT_EQ(VekEnableVirtualDevices(pf_, vfs, TRUE), VEK_SUCCESS);
        UINT32 count = 64;
        ASSERT_EQ(VekScanForEnabledVirtualDevices(pf_, locations_.data(), &count), VEK_SUCCESS);
        ASSERT_EQ(count, vfs);
    }
    VEK_ADAPTER_HANDLE OpenVf(UINT32 vf, UINT32 flags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(locations_[vf], nullptr, &handle, flags), VEK_SUCCESS) << vf;
        if (handle != nullptr) vfs_.push_back(handle);
        return handle;
    }
    void Release(VEK_ADAPTER_HANDLE handle) {
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        std::erase(vfs_, handle);
    }
    void TearDown() override {
        for (VEK_ADAPTER_HANDLE handle : vfs_) VekReleaseAdapter(handle);
        vfs_.clear();
        if (pf_ != nullptr) VekReleaseAdapter(pf_);
        pf_ = nullptr;
        SimCardTest::TearDown();
    }
    std::array<UINT8, 6> ParentAddressOf(UINT32 vf) {
        std::array<UINT8, 6> address{};
        EXPECT_EQ(VekReadAdapterMacAddress(pf_, address.data()), VEK_SUCCESS);
        address[2] = static_cast<UINT8>(address[2] + vf + 1);
        return address;
    }
    static sim::PfVfs &Vfs() { return *sim::m402_vfs(kPf); }

    VEK_DEVICE_LOCATION pf_location_ = _VekMakePciLocation(0, 3, 0, 0);
    VEK_ADAPTER_HANDLE pf_ = nullptr;
    std::array<VEK_DEVICE_LOCATION, 64> locations_{};
    std::vector<VEK_ADAPTER_HANDLE> vfs_;
};

// ---- Bring-up, start and release ---------------------------------------------------------------------------------

TEST_P(PraxVf, StartTakesThePeersAddressAndReleaseReleasesTheParent) {
    for (const char *model : {"m402", "m403"}) {
        SCOPED_TRACE(model);
        ASSERT_NO_FATAL_FAILURE(Start("", model));
        const UINT32 before = OpenAdapters();
        VEK_ADAPTER_HANDLE vf = OpenVf(1, kHardwareFlags);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(OpenAdapters(), before + 2) << "the VF and the parent it holds";
        EXPECT_EQ(vf->VekMacType, VEK_PRAX_MAC_VF);
        const VEK_PRAX_VIRTUAL_ADAPTER *record = _VekPraxVirtualAdapter(vf);
        EXPECT_TRUE(record->IsVirtualDevice);
        EXPECT_EQ(record->DeviceNumber, 17u);
        ASSERT_NE(record->PhysHandle, nullptr);
        EXPECT_EQ(record->PhysHandle->InitFlags, 0u);
        EXPECT_EQ(_VekPraxInterface(vf)->NumberOfTxQueues, 1u);
        EXPECT_EQ(_VekPraxInterface(vf)->NumberOfRxQueues, 1u);
        EXPECT_TRUE(vf->AdapterStopped);

        const uint64_t mailbox_reads = sim::m402_read_count(kPf, 0x4C04);  // VF 1's 0x2FC
        ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
        EXPECT_FALSE(vf->AdapterStopped);
        EXPECT_TRUE(vf->AdapterInitialized);
        EXPECT_GT(sim::m402_read_count(kPf, 0x4C04), mailbox_reads);
        EXPECT_EQ(Vfs().last_request(1), std::vector<uint32_t>{1u});
        // The peer answered with the address the enable path stored for VF 1: the one the VF reports.
        std::array<UINT8, 6> address{};
        ASSERT_EQ(VekReadAdapterMacAddress(vf, address.data()), VEK_SUCCESS);
        EXPECT_EQ(address, ParentAddressOf(1));
        EXPECT_EQ(std::memcmp(_VekPraxShared(vf)->mac.perm_addr, address.data(), 6), 0);
        // No NVM of its own: the EEPROM read answers as an empty slot does.
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(vf, 0, &word), VEK_NOT_IMPLEMENTED);
        // A second start changes nothing.
        EXPECT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
        EXPECT_EQ(Vfs().last_request(1), std::vector<uint32_t>{1u});

        Release(vf);
        EXPECT_EQ(OpenAdapters(), before);
        EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
        TearDown();
    }
}

TEST_P(PraxVf, EveryAccessReachesItsTranslatedPfOffsetOnce) {
    ASSERT_NO_FATAL_FAILURE(Start("", "m402", 17));
    VEK_ADAPTER_HANDLE vf16 = OpenVf(16, 0);
    ASSERT_NE(vf16, nullptr);
    struct Case {
        VEK_REGISTER vf_offset, pf_offset;
    };
    for (const Case c : {Case{0x1028, 0xD028}, Case{0x2018, 0x7018}, Case{0x2FC, 0x4C40}, Case{0x101C, 0x141C}}) {
        SCOPED_TRACE(c.vf_offset);
        const uint64_t at_pf = sim::m402_read_count(kPf, c.pf_offset), as_is = sim::m402_read_count(kPf, c.vf_offset);
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(vf16, c.vf_offset, &value), VEK_SUCCESS);
        EXPECT_EQ(sim::m402_read_count(kPf, c.pf_offset), at_pf + 1);
        EXPECT_EQ(sim::m402_read_count(kPf, c.vf_offset), as_is);
    }
    // Its configuration space through the parent's pair: the VF's ids.
    UINT32 ids = 0;
    EXPECT_EQ(_VekPraxVirtReadPciConfig32(vf16, 0, &ids), VEK_SUCCESS);
    EXPECT_EQ(ids, 0x4AB0C41Au);
    EXPECT_EQ(_VekPraxVirtWritePciConfig32(vf16, 1, 0x4), VEK_SUCCESS);
    EXPECT_EQ(Vfs().config(16, 1) & 0x4, 0x4u);
    EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
    // A VF that is not enabled has no registers: reaching them is logged.
    ASSERT_EQ(VekWriteMacRegister32(pf_, 0x11088, 0x80000000 | 20 << 16), VEK_SUCCESS);
    const std::vector<std::string> problems = sim::m402_log_problems(kPf);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "violation vf 20 reaches configuration space of a VF not enabled");
}

// ---- Traffic and counters ------------------------------------------------------------------------------------------

// Four queues a VF leave the PF's 128 to VFs 0-31: VF 49's would be queues 196-199, whose receive blocks would be
// the PF's VLAN pool filters at 0xF100. Its queue registers reach nothing there, whatever its start writes.
TEST_P(PraxVf, AVfPastThePfsQueuesReachesNoPfRegisterThroughItsQueues) {
    ASSERT_NO_FATAL_FAILURE(Start("", "m402", 50));
    VEK_ADAPTER_HANDLE vf49 = OpenVf(49, kTrafficFlags);
    ASSERT_NE(vf49, nullptr);
    const VEK_REGISTER pool_filters[] = {0xF100, 0xF104, 0xF108, 0xF10C, 0xF110, 0xF114, 0xF118, 0xF128};
    for (VEK_REGISTER reg : pool_filters) ASSERT_EQ(VekWriteMacRegister32(pf_, reg, 0x80000064), VEK_SUCCESS);
    const VEK_STATUS started = VekStartAdapter(vf49);
    SCOPED_TRACE(started);
    EXPECT_NE(VekWriteMacRegister32(vf49, 0x1028, 0), VEK_SUCCESS);
    UINT32 value = 0;
    EXPECT_NE(VekReadMacRegister32(vf49, 0x2018, &value), VEK_SUCCESS);
    for (VEK_REGISTER reg : pool_filters) {
        SCOPED_TRACE(reg);
        ASSERT_EQ(VekReadMacRegister32(pf_, reg, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x80000064u);
    }
}

// The counters of a VF past the PF's queues (0x101C, 0x1020, 0x1024, 0x1034 at 0x40 a VF) sit among the queue
// blocks of VFs 8-31 (VF 40's at queue 40's and queue 104's blocks) in words no queue register takes: its
// statistics calls and even writes of its counter registers leave every queue register of those VFs as it was.
TEST_P(PraxVf, TheCountersOfAVfPastThePfsQueuesLeaveTheOtherVfsQueueRegistersAlone) {
    ASSERT_NO_FATAL_FAILURE(Start("", "m402", 41));
    VEK_ADAPTER_HANDLE vf10 = OpenVf(10, kTrafficFlags), vf26 = OpenVf(26, kTrafficFlags);
    ASSERT_NE(vf10, nullptr);
    ASSERT_NE(vf26, nullptr);
    ASSERT_EQ(VekStartAdapter(vf10), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(vf26), VEK_SUCCESS);
    VEK_ADAPTER_HANDLE vf40 = OpenVf(40, 0);
    ASSERT_NE(vf40, nullptr);
    const std::vector<UINT32> own = {0x101C + 0x40 * 40, 0x1020 + 0x40 * 40, 0xD020 + 0x40 * 40, 0xD01C + 0x40 * 40};
    struct Range {
        UINT32 first, last;
    };
    const Range queue_blocks[] = {{0x1200, 0x1FFC}, {0xC000, 0xDFFC}, {0x6200, 0x7FFC}};
    auto snapshot = [&] {
        std::vector<UINT32> values;
        for (const Range &r : queue_blocks)
            for (UINT32 offset = r.first; offset <= r.last; offset += 4)
                values.push_back(std::find(own.begin(), own.end(), offset) != own.end() ? 0
                                                                                      : sim::register_peek(kPf, 0, offset));
        return values;
    };
    const std::vector<UINT32> before = snapshot();
    std::array<UINT8, 4096> stats{};
    (void)VekGetAdapterStatistics(vf40, stats.data(), static_cast<UINT32>(stats.size()));
    (void)VekClearAdapterStatistics(vf40);
    for (VEK_REGISTER reg : {0x101Cu, 0x1020u, 0x1024u, 0x1034u}) {
        SCOPED_TRACE(reg);
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(vf40, reg, &value), VEK_SUCCESS);
        (void)VekWriteMacRegister32(vf40, reg, 0xFFFFFFFF);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
}

// VF 31 has the PF's last four queues and VF 32 none: VF 32's queue selection, start and sends are refused with
// the register window's status instead of answering 0 for rings and frames its registers never took.
TEST_P(PraxVf, AVfPastThePfsQueuesIsRefusedItsStartAndItsSends) {
    ASSERT_NO_FATAL_FAILURE(Start("", "m402", 33));
    std::array<UINT8, 64> frame{};
    frame[12] = 0x88;
    frame[13] = 0xB5;
    struct Case {
        UINT32 vf;
        VEK_STATUS expected;
    };
    for (const Case c : {Case{31, VEK_SUCCESS}, Case{32, VEK_INVALID_MAC_REGISTER}}) {
        SCOPED_TRACE(c.vf);
        VEK_ADAPTER_HANDLE vf = OpenVf(c.vf, kTrafficFlags);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(VekSetCurrentTxQueue(vf, 0), c.expected);  // a queue without its ring: set up on selection
        EXPECT_EQ(VekStartAdapter(vf), c.expected);
        EXPECT_EQ(VekTransmitDataOnQueue(vf, 0, frame.data(), frame.size(), nullptr), c.expected);
        UINT32 count = 2;
        EXPECT_EQ(VekTransmitPackets(vf, 0, frame.data(), frame.size(), frame.size(), &count), c.expected);
        // The VF counts what it sends itself: nothing, when nothing went.
        EXPECT_EQ(_VekPraxInterface(vf)->HwStats.Named.gptc, c.expected == VEK_SUCCESS ? 1u + count : 0u);
    }
}

// Head write-back chosen after the VF's start is turned on in the VF's own ring: the free count follows what the
// hardware sent instead of a head word nothing writes.
TEST_P(PraxVf, HeadWriteBackChosenAfterTheStartFollowsTheVfsSends) {
    ASSERT_NO_FATAL_FAILURE(Start());
    VEK_ADAPTER_HANDLE vf = OpenVf(1, kTrafficFlags);
    ASSERT_NE(vf, nullptr);
    UINT32 hlreg0 = 0;
    ASSERT_EQ(VekReadMacRegister32(pf_, kHlreg0, &hlreg0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(pf_, kHlreg0, hlreg0 | kMacLoopback), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(vf, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(vf, TRUE), VEK_SUCCESS);
    UINT32 free_before = 0;
    ASSERT_EQ(_VekGetTransmitDescriptorCountOnQueue(vf, 0, &free_before), VEK_SUCCESS);
    ASSERT_EQ(VekSetResourceCalculationMethod(vf, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    std::array<UINT8, 64> frame{};
    ASSERT_EQ(VekReadAdapterMacAddress(vf, frame.data()), VEK_SUCCESS);
    std::memcpy(frame.data() + 6, frame.data(), 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    for (UINT32 i = 0; i < 5; ++i) {
        ASSERT_EQ(VekTransmitDataOnQueue(vf, 0, frame.data(), frame.size(), nullptr), VEK_SUCCESS) << i;
        std::array<UINT8, 128> got{};
        UINT32 length = got.size(), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(vf, 0, got.data(), &length, &flags), VEK_SUCCESS) << i;
    }
    UINT32 free_after = 0;
    ASSERT_EQ(_VekGetTransmitDescriptorCountOnQueue(vf, 0, &free_after), VEK_SUCCESS);
    EXPECT_EQ(free_after, free_before);
}

TEST_P(PraxVf, FramesRoundTripOnTheVfsQueueAndItsCounterRollsOver) {
    ASSERT_NO_FATAL_FAILURE(Start(R"("vf_counter_start": 4294967280)"));
    const UINT32 adapters = OpenAdapters(), dma = DmaBlocks();
    VEK_ADAPTER_HANDLE vf = OpenVf(1, kTrafficFlags);
    ASSERT_NE(vf, nullptr);
    UINT32 hlreg0 = 0;
    ASSERT_EQ(VekReadMacRegister32(pf_, kHlreg0, &hlreg0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(pf_, kHlreg0, hlreg0 | kMacLoopback), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(vf, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(vf, TRUE), VEK_SUCCESS);

    std::array<UINT8, 6> address{};
    ASSERT_EQ(VekReadAdapterMacAddress(vf, address.data()), VEK_SUCCESS);
    std::array<UINT8, 64> frame{};
    std::memcpy(frame.data(), address.data(), 6);
    std::memcpy(frame.data() + 6, address.data(), 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    auto round_trip = [&](UINT32 n) {
        for (UINT32 i = 0; i < n; ++i) {
            frame[14] = static_cast<UINT8>(i);
            ASSERT_EQ(VekTransmitDataOnQueue(vf, 0, frame.data(), frame.size(), nullptr), VEK_SUCCESS) << i;
            std::array<UINT8, 128> got{};
            UINT32 length = got.size(), flags = 0;
            ASSERT_EQ(VekReceiveDataOnQueue(vf, 0, got.data(), &length, &flags), VEK_SUCCESS) << i;
            EXPECT_EQ(std::memcmp(got.data(), frame.data(), 15), 0) << i;
        }
    };
    ASSERT_NO_FATAL_FAILURE(round_trip(1));
    PRAX_HW_STATS stats{};
    ASSERT_EQ(VekGetAdapterStatistics(vf, &stats, sizeof stats), VEK_SUCCESS);
    EXPECT_EQ(stats.Named.gptc, 1u);
    EXPECT_EQ(stats.Named.gprc, 1u);
    EXPECT_EQ(stats.Named.tpt, 1u);
    EXPECT_EQ(stats.Named.gotc, frame.size());
    EXPECT_EQ(VekGetAdapterStatistics(vf, &stats, sizeof stats - 1), VEK_NOT_ENOUGH_SPACE);

    // The hardware counters: from 0xFFFFFFF0 past 2^32 into the 64-bit totals.
    ASSERT_EQ(VekUpdateTxRxStatistics(vf, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxInterface(vf)->HwStats.Named.tpt, 0xFFFFFFF1u);
    ASSERT_NO_FATAL_FAILURE(round_trip(16));
    ASSERT_EQ(VekUpdateTxRxStatistics(vf, TRUE, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxInterface(vf)->HwStats.Named.tpt, 0x100000001u);
    EXPECT_EQ(_VekPraxInterface(vf)->HwStats.Named.tpr, 0x100000001u);
    EXPECT_EQ(_VekPraxVirtualAdapter(vf)->VfgptcRollovers, 1u);
    EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
    // Its rings, buffers and parent go with it.
    Release(vf);
    EXPECT_EQ(OpenAdapters(), adapters);
    EXPECT_EQ(DmaBlocks(), dma);
}

TEST_P(PraxVf, AVfKeepsAdvancedDescriptorsAndItsOneQueue) {
    ASSERT_NO_FATAL_FAILURE(Start());
    VEK_ADAPTER_HANDLE vf = OpenVf(1, kTrafficFlags);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(vf);
    // Legacy asked: refused, every queue stays advanced, the receive buffer size and type in the VF's SRRCTL;
    // advanced asked: answered as done.
    EXPECT_EQ(VekSetTxDescriptorType(vf, PRAX_DESC_LEGACY), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(VekSetRxDescriptorType(vf, PRAX_DESC_LEGACY), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(iface->TxControl[0].DescriptorType, PRAX_DESC_ADVANCED);
    EXPECT_EQ(iface->RxControl[0].DescriptorType, PRAX_DESC_ADVANCED);
    EXPECT_EQ(VekSetTxDescriptorType(vf, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    EXPECT_EQ(VekSetRxDescriptorType(vf, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    UINT32 srrctl = 0;
    ASSERT_EQ(VekReadMacRegister32(vf, 0x1014, &srrctl), VEK_SUCCESS);
    EXPECT_EQ(srrctl & 0x0E00003F, 0x02000000u | 16u);
    UINT32 vmolr = 0;
    ASSERT_EQ(VekReadMacRegister32(pf_, 0xF004, &vmolr), VEK_SUCCESS);  // VF 1's pool
    EXPECT_EQ(vmolr & 0x19000000, 0x19000000u);
    // One queue each way: another number is refused, each with its own answer.
    EXPECT_EQ(VekSetCurrentTxQueue(vf, 1), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSetCurrentRxQueue(vf, 1), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetCurrentTxQueue(vf, 0), VEK_SUCCESS);
    EXPECT_EQ(VekSetCurrentRxQueue(vf, 0), VEK_SUCCESS);
    // A reset stops, forgets the initialisation and starts again with a new handshake.
    sim::m402_clear_log(kPf);
    EXPECT_EQ(VekResetAdapter(vf), VEK_SUCCESS);
    EXPECT_TRUE(vf->AdapterInitialized);
    const std::vector<std::string> log = sim::m402_log(kPf);
    EXPECT_EQ(std::count(log.begin(), log.end(), "vf 1 reset"), 1);
}

TEST_P(PraxVf, AQueueThatNeverComesOnIsReported) {
    ASSERT_NO_FATAL_FAILURE(Start());
    VEK_ADAPTER_HANDLE vf = OpenVf(1, kTrafficFlags);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(vf, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(vf, FALSE), VEK_SUCCESS);
    sim::m402_stick(kPf, 0x1128, 0x2000000);  // PF queue 4's receive enable, VF 1's queue 0
    sim::m402_stick(kPf, 0x6128, 0x2000000);  // its transmit enable
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekSetReceiveUnit(vf, TRUE), VEK_TIMEOUT_ERROR);
    EXPECT_GE(sim::now_ns() - before, 500'000'000u);  // 500 reads 1 ms apart
    EXPECT_EQ(VekSetTransmitUnit(vf, TRUE), VEK_TIMEOUT_ERROR);
}

// ---- The shared code's messages --------------------------------------------------------------------------------------

u8 *NextAddress(struct prax_hw *, u8 **list, u32 *vmdq) {
    *vmdq = 0;
    u8 *address = *list;
    *list += 6;
    return address;
}

TEST_P(PraxVf, TheSharedCodesMessagesAndTheLinkCheck) {
    ASSERT_NO_FATAL_FAILURE(Start());
    UINT32 hlreg0 = 0;
    ASSERT_EQ(VekReadMacRegister32(pf_, kHlreg0, &hlreg0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(pf_, kHlreg0, hlreg0 | kMacLoopback), VEK_SUCCESS);
    UINT32 autoc = 0;
    ASSERT_EQ(VekReadMacRegister32(pf_, kAutoc, &autoc), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(pf_, kAutoc, autoc | kForceLinkUp), VEK_SUCCESS);  // the link comes up
    VEK_ADAPTER_HANDLE vf = OpenVf(0, kHardwareFlags);
    ASSERT_NE(vf, nullptr);
    struct prax_hw *hw = _VekPraxShared(vf);
    ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
    // The reset's answer carries no clear-to-send word: the link check keeps the link down.
    prax_link_speed speed = 0;
    BOOLEAN up = TRUE;
    hw->mac.get_link_status = TRUE;
    EXPECT_EQ(hw->mac.ops.check_link(hw, &speed, &up, FALSE), PRAX_SUCCESS);
    EXPECT_FALSE(up);

    u8 address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(hw->mac.ops.set_rar(hw, 0, address, 0, 1), PRAX_SUCCESS);
    EXPECT_EQ(Vfs().last_request(0), (std::vector<uint32_t>{2, 0x33221102, 0x5544}));
    // The answer carries the clear-to-send word: the link check follows it.
    EXPECT_EQ(hw->mac.ops.check_link(hw, &speed, &up, FALSE), PRAX_SUCCESS);
    EXPECT_TRUE(up);

    EXPECT_EQ(hw->mac.ops.set_uc_addr(hw, 3, address), PRAX_SUCCESS);
    EXPECT_EQ(Vfs().last_request(0), (std::vector<uint32_t>{6 | 3 << 16, 0x33221102, 0x5544}));
    EXPECT_EQ(hw->mac.ops.set_vfta(hw, 100, 0, TRUE, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(Vfs().last_request(0), (std::vector<uint32_t>{4 | 1 << 16, 100}));
    EXPECT_EQ(praxvf_rlpml_set_vf(hw, 9018), PRAX_SUCCESS);
    EXPECT_EQ(Vfs().last_request(0), (std::vector<uint32_t>{5, 9018}));
    EXPECT_EQ(praxvf_negotiate_api_version(hw, 2), PRAX_SUCCESS);
    EXPECT_EQ(hw->api_version, 2);
    EXPECT_EQ(Vfs().last_request(0), (std::vector<uint32_t>{8, 2, 0}));
    // 40 multicast addresses send 30 hash values.
    std::vector<u8> list(40 * 6);
    for (u32 i = 0; i < 40; ++i) {
        list[6 * i] = 0x01;
        list[6 * i + 5] = static_cast<u8>(i);
    }
    EXPECT_EQ(hw->mac.ops.update_mc_addr_list(hw, list.data(), 40, NextAddress, TRUE), PRAX_SUCCESS);
    ASSERT_EQ(Vfs().last_request(0).size(), 16u);
    EXPECT_EQ(Vfs().last_request(0)[0], 3u | 30u << 16);
    EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
}

TEST_P(PraxVf, RefusedMessagesGiveTheirCodes) {
    struct Case {
        unsigned type;
        s32 expected;
    };
    for (const Case c : {Case{2, PRAX_FAIL_MAILBOX}, Case{6, PRAX_FAIL_NO_MEMORY}, Case{8, PRAX_FAIL_BAD_ARGUMENT}}) {
        SCOPED_TRACE(c.type);
        ASSERT_NO_FATAL_FAILURE(Start(R"("pf_nack": )" + std::to_string(c.type)));
        VEK_ADAPTER_HANDLE vf = OpenVf(0, kHardwareFlags);
        ASSERT_NE(vf, nullptr);
        ASSERT_EQ(VekStartAdapter(vf), VEK_SUCCESS);
        struct prax_hw *hw = _VekPraxShared(vf);
        u8 address[6] = {0x02, 0, 0, 0, 0, 9};
        s32 got = 0;
        if (c.type == 2) got = hw->mac.ops.set_rar(hw, 0, address, 0, 1);
        if (c.type == 6) got = hw->mac.ops.set_uc_addr(hw, 1, address);
        if (c.type == 8) got = praxvf_negotiate_api_version(hw, 2);
        EXPECT_EQ(got, c.expected);
        if (c.type == 2) {
            EXPECT_EQ(std::memcmp(hw->mac.addr, hw->mac.perm_addr, 6), 0);
        }
        TearDown();
    }
}

// ---- The PF's side ---------------------------------------------------------------------------------------------------

TEST_P(PraxVf, PfMailGoesBothWaysForEveryVfOnce) {
    ASSERT_NO_FATAL_FAILURE(Start("", "m402", 41));
    EXPECT_EQ(VekGetNoOfVfsSupported(pf_), 64u);  // TotalVFs of the SR-IOV capability
    const VEK_MAC_TYPE type = pf_->VekMacType;
    pf_->VekMacType = VEK_PRAX_MAC_M401;
    EXPECT_EQ(_VekPraxGetNumOfSupportedVfs(pf_), 0u);
    pf_->VekMacType = type;

    for (UINT16 n : {0, 17, 40}) {
        SCOPED_TRACE(n);
        VEK_ADAPTER_HANDLE vf = OpenVf(n, 0);
        ASSERT_NE(vf, nullptr);
        // VF to PF: a message the peer does not know is left, acknowledged, for the PF's own reader.
        VEK_VIRTUAL_MAIL_MSG up{};
        up.MsgSize = 2;
        up.MsgData[0] = 0x104;
        up.MsgData[1] = 0xAB00u + n;
        ASSERT_EQ(VekSendVirtualMail(vf, &up), VEK_SUCCESS);
        VEK_VIRTUAL_MAIL_MSG got{};
        got.VfNumber = n;
        got.MsgSize = 2;
        ASSERT_EQ(VekReceiveVirtualMail(pf_, &got), VEK_SUCCESS);
        EXPECT_EQ(got.MsgData[1], 0xAB00u + n);
        // Taken once: the next receive waits about 5 virtual seconds and gives up.
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(VekReceiveVirtualMail(pf_, &got), VEK_TIMEOUT_ERROR);
        EXPECT_GE(sim::now_ns() - before, 4'900'000'000u);
        EXPECT_LT(sim::now_ns() - before, 5'200'000'000u);
        // PF to VF.
        VEK_VIRTUAL_MAIL_MSG down{};
        down.VfNumber = n;
        down.MsgSize = 2;
        down.MsgData[0] = 0x105;
        down.MsgData[1] = 0xCD00u + n;
        ASSERT_EQ(VekSendVirtualMail(pf_, &down), VEK_SUCCESS);
        VEK_VIRTUAL_MAIL_MSG in{};
        in.MsgSize = 2;
        ASSERT_EQ(VekReceiveVirtualMail(vf, &in), VEK_SUCCESS);
        EXPECT_EQ(in.MsgData[1], 0xCD00u + n);
        Release(vf);
    }
    // A VF number past the mailboxes is refused.
    VEK_VIRTUAL_MAIL_MSG wrong{};
    wrong.VfNumber = 64;
    wrong.MsgSize = 1;
    EXPECT_EQ(VekSendVirtualMail(pf_, &wrong), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(sim::m402_log_problems(kPf).empty());
}

// ---- Failures ----------------------------------------------------------------------------------------------------------

TEST_P(PraxVf, AFailedHandshakeFailsTheStart) {
    struct Case {
        const char *fault;
        VEK_STATUS expected;
    };
    for (const Case c : {Case{R"("pf_silent": true)", VEK_INVALID_MAC_REGISTER},
                         Case{R"("pf_nack": 1)", VEK_INVALID_MAC_REGISTER},
                         Case{R"("vf_reset_stuck": true)", VEK_ADAPTER_RESET_FAILED}}) {
        SCOPED_TRACE(c.fault);
        ASSERT_NO_FATAL_FAILURE(Start(c.fault));
        VEK_ADAPTER_HANDLE vf = OpenVf(1, kHardwareFlags);
        ASSERT_NE(vf, nullptr);
        EXPECT_EQ(VekStartAdapter(vf), c.expected);
        EXPECT_FALSE(vf->AdapterInitialized);
        EXPECT_TRUE(vf->AdapterStopped);
        TearDown();
    }
}

TEST_P(PraxVf, AnOpenThatFailsLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const UINT32 before = OpenAdapters();
    // A parent that is not there.
    VEK_DEVICE_LOCATION orphan = locations_[0];
    orphan.Vf.ParentSlotId = _VekMakePciLocation(0, 9, 0, 0).Pci.AsUint32;
    VEK_DEVICE record{};
    record.Signature = VEK_DEVICE_SIGNATURE;
    record.VendorId = 0xC41A;
    record.DeviceId = 0x4AB0;
    VEK_ADAPTER_STRUCTURE adapter{};
    VEK_ADAPTER_HANDLE handle = &adapter;
    EXPECT_NE(_VekPraxVirtInitializeAdapter(orphan, &record, &handle, 0), VEK_SUCCESS);
    EXPECT_EQ(adapter.AdapterInterface, nullptr);
    EXPECT_EQ(OpenAdapters(), before);
    // A failure after the parent was opened releases the parent again: ids no family knows.
    VEK_ADAPTER_STRUCTURE unknown{};
    unknown.VendorInfo.Vendor = 0xC41A;
    unknown.VendorInfo.Device = 0x1234;
    handle = &unknown;
    EXPECT_EQ(_VekPraxVirtInitializeAdapter(locations_[0], &record, &handle, 0), VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(unknown.AdapterInterface, nullptr);
    EXPECT_EQ(_VekPraxVirtualAdapter(&unknown)->PhysHandle, nullptr);
    EXPECT_EQ(OpenAdapters(), before);
    // A device below the first VF's names no VF.
    VEK_DEVICE_LOCATION low = locations_[0];
    low.Vf.Device = 15;
    EXPECT_EQ(_VekPraxVirtInitializeAdapter(low, &record, &handle, 0), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(OpenAdapters(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxVf, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module3_prax_vf_test
