// Adapter module 3 on the simulated second-generation card: reset, start and stop through the core's public
// calls, interrupt masking and throttling, register access through memory and I/O ports, the PHY address and
// the PHY-reset veto.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"

namespace module3_prax_reset_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kOpenFlags = 0x60000000;  // NVM and flash, no rings

class PraxReset : public praxtest::PraxPair {
  protected:
    void Load(const std::string &Extra = R"("link_partner": {"speeds": ["10g", "1g"], "pause": "both"})") {
        LoadPair("m402", "0x4A9C", Extra);
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kOpenFlags) {
        VEK_ADAPTER_HANDLE handle = OpenFirst(Flags);
        return handle;
    }
    static std::vector<std::string> Log(const std::string &Prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kPort0)) {
            if (line.rfind(Prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
};

// ---- Reset, start and stop -----------------------------------------------------------------------------------

TEST_F(PraxReset, ResetClearsStartsAndRenegotiates) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT64 ctrlReads = sim::m402_read_count(kPort0, 0x0);
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    EXPECT_GT(sim::m402_read_count(kPort0, 0x0), ctrlReads);  // the reset bit was polled until it cleared
    EXPECT_EQ(Reg(handle, 0x0) & 0x4000008u, 0u);
    struct prax_hw *hw = _VekPraxShared(handle);
    EXPECT_FALSE(hw->adapter_stopped);
    EXPECT_EQ(_VekPraxInterface(handle)->RxFifoSize, 0x80000u);
    EXPECT_EQ(handle->OffloadInfo.EnabledOffload, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x50));
    // The start's flow-control set-up restarted negotiation: the partner answers with 10 Gb/s.
    sim::advance_ns(10'000'000);
    EXPECT_EQ(Reg(handle, 0x42A4) & 0xF0000000u, 0xF0000000u);
    EXPECT_EQ(Reg(handle, 0x42B0) & 0xC00u, 0xC00u);
}

TEST_F(PraxReset, ResetThatNeverClearsFailsWithoutStarting) {
    ASSERT_NO_FATAL_FAILURE(Load(R"("faults": {"reset_stuck": true})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekResetAdapter(handle), VEK_ADAPTER_RESET_FAILED);
    EXPECT_TRUE(_VekPraxShared(handle)->adapter_stopped);
}

TEST_F(PraxReset, StopWaitsForABusyMasterAsLongAsTheCompletionTimeoutSays) {
    struct Range {
        UINT16 Range;  // completion time-out range, device control 2 bits 3:0
        UINT64 Polls;  // of the pending bit, 100 us apart
    } ranges[] = {{0, 880}, {6, 1430}, {10, 22000}};
    for (const Range &range : ranges) {
        SCOPED_TRACE(range.Range);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Load(R"("faults": {"master_stuck": true})"));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        sim::config_poke(kPort0, 0xC8, range.Range, 2);
        const UINT64 before = sim::now_ns();
        EXPECT_EQ(VekStopAdapter(handle), VEK_ADAPTER_STOP_FAILED);
        const UINT64 spent = sim::now_ns() - before;
        // 2 ms of flush, 800 polls of the master-enable bit, then the pending bit's polls.
        const UINT64 expected = 2'000'000 + (800 + range.Polls) * 100'000;
        EXPECT_GE(spent, expected);
        EXPECT_LT(spent, expected + expected / 10);
        EXPECT_TRUE(_VekPraxShared(handle)->adapter_stopped);
        EXPECT_EQ(_VekPraxShared(handle)->mac.flags & 0x1, 0x1);  // a double reset is asked for
    }
}

TEST_F(PraxReset, StopWithTheMasterIdleDoesNotWait) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const UINT64 before = sim::now_ns();
    EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    EXPECT_LT(sim::now_ns() - before, 3'000'000u);  // the 2 ms flush only
}

// Receive queues from 64 on sit at 0xC000 + 0x40q, where the rings put them: a stop turns every enabled one off
// and the start that follows clears the relaxed-ordering bits of each queue's DCA control.
TEST_F(PraxReset, StopAndStartReachEveryReceiveQueue) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    constexpr UINT32 kEnable = 0x2000000, kRelaxed = 0xA000;
    const UINT32 queues[] = {0, 63, 64, 100, 127};
    auto rxdctl = [](UINT32 q) { return (q < 64 ? 0x1028u : 0xC028u) + 0x40 * q; };
    auto dcaRx = [](UINT32 q) { return q < 16 ? 0x2200 + 4 * q : (q < 64 ? 0x100Cu : 0xC00Cu) + 0x40 * q; };
    for (UINT32 q : queues) {
        ASSERT_EQ(VekWriteMacRegister32(handle, rxdctl(q), kEnable), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, dcaRx(q), kRelaxed), VEK_SUCCESS);
    }
    EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    for (UINT32 q : queues) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Reg(handle, rxdctl(q)) & kEnable, 0u);
    }
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    for (UINT32 q : queues) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Reg(handle, dcaRx(q)) & kRelaxed, 0u);
    }
}

TEST_F(PraxReset, StartOnARunningAdapterDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(_VekPraxShared(handle)->adapter_stopped);
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekPraxShared(handle)->adapter_stopped);
    const UINT64 status = sim::m402_read_count(kPort0, 0x8), extended = sim::m402_read_count(kPort0, 0x18);
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_read_count(kPort0, 0x8), status);
    EXPECT_EQ(sim::m402_read_count(kPort0, 0x18), extended);
}

TEST_F(PraxReset, StartThatAsksForRingsSetsThemUp) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    handle->InitFlags |= VEK_INIT_FLAG_TX_RX;
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekPraxShared(handle)->adapter_stopped);
    EXPECT_EQ(_VekPraxInterface(handle)->TxControl[0].TxDescCount, 32u);
    EXPECT_EQ(_VekPraxInterface(handle)->RxControl[0].RxDescCount, 64u);
    handle->InitFlags &= ~VEK_INIT_FLAG_TX_RX;
    EXPECT_EQ(_VekPraxFreeTransmitResources(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxFreeReceiveResources(handle), VEK_SUCCESS);
}

s32 FailingStart(struct prax_hw *) { return PRAX_FAIL_BAD_CONFIG; }

TEST_F(PraxReset, FailedMacStartIsReported) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    _VekPraxShared(handle)->mac.ops.start_hw = FailingStart;
    EXPECT_EQ(VekStartAdapter(handle), VEK_ADAPTER_INITIALIZATION_FAILED);
}

// ---- Interrupts ---------------------------------------------------------------------------------------------

TEST_F(PraxReset, InterruptMaskingWritesInOrder) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    sim::m402_clear_log(kPort0);
    ASSERT_NE(handle->NdiFunctions.VekFuncSetInterrupts, nullptr);
    EXPECT_EQ(handle->NdiFunctions.VekFuncSetInterrupts(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x880), 0xFFFFFFFFu);
    EXPECT_EQ(handle->NdiFunctions.VekFuncSetInterrupts(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x880), 0u);
    EXPECT_EQ(Log("reg "), (std::vector<std::string>{"reg write 0x880 0xFFFFFFFF", "reg write 0x810 0x00000000",
                                                     "reg write 0x888 0xFFFFFFFF", "reg read 0x800",
                                                     "reg write 0x11068 0x000FFFFF"}));
}

TEST_F(PraxReset, ThrottleRegisterByVector) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    auto throttle = handle->NdiFunctions.VekFuncStartInterruptThrottleTimer;
    ASSERT_NE(throttle, nullptr);
    EXPECT_EQ(throttle(handle, 23, 0x123), VEK_SUCCESS);
    EXPECT_EQ(throttle(handle, 24, 0x1FFF), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x87C), (0x123u << 3) & 0xFFFF0FF8u);
    EXPECT_EQ(Reg(handle, 0x12300), (0x1FFFu << 3) & 0xFFFF0FF8u);
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetAdapterMsiXInterruptMask(handle), 0xFFFFu);
}

// ---- Register access ------------------------------------------------------------------------------------------

TEST_F(PraxReset, MemoryAndPortAccessAgreeAndRefuseOffsetsOutsideTheWindow) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->HardwareIoAddress, 0);
    EXPECT_EQ(_VekPraxGetRegisterSetIoAddress(handle), handle->HardwareIoAddress);
    UINT32 value = 0;
    EXPECT_EQ(_VekPraxWriteMacRegisterIo32(handle, 0x200, 0x0E0F0E0F), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x200), 0x0E0F0E0Fu);
    EXPECT_EQ(VekWriteMacRegister32(handle, 0x5090, 0x5), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxReadMacRegisterIo32(handle, 0x5090, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5u);
    EXPECT_EQ(_VekPraxReadMacRegister32(handle, 0x1FFFC, &value), VEK_SUCCESS);
    for (UINT32 offset : {0x201u, 0x202u, 0x1FFFDu, 0x1FFFEu, 0x20000u, 0xFFFFFFFEu}) {
        EXPECT_EQ(_VekPraxWriteMacRegister32(handle, offset, 0xFFFFFFFF), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(_VekPraxWriteMacRegisterIo32(handle, offset, 0xFFFFFFFF), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(_VekPraxReadMacRegister32(handle, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(_VekPraxReadMacRegisterIo32(handle, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
    }
    EXPECT_EQ(Reg(handle, 0x200), 0x0E0F0E0Fu);  // nothing reached the LED register through a refused offset
}

// ---- PHY address and reset veto ------------------------------------------------------------------------------------

TEST_F(PraxReset, PhyAddressAndResetVeto) {
    ASSERT_NO_FATAL_FAILURE(Load(R"("faults": {"mng_veto": true})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekPraxSetPhyAddress(handle, 5), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxSetPhyAddress(handle, 32), VEK_INVALID_PARAMETER);
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetPhyAddress(handle), 5u);
    // The veto counts only for an adapter opened to honour it (init flag 0x10).
    EXPECT_FALSE(handle->NdiFunctions.VekFuncCheckIfPhyResetIsBlocked(handle));
    handle->InitFlags |= 0x10;
    EXPECT_TRUE(handle->NdiFunctions.VekFuncCheckIfPhyResetIsBlocked(handle));
    // A vetoed PHY reset asks the MAC for a link reset only when the link is up; without one it still resets.
    EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekPraxShared(handle)->force_full_reset);
}

// With firmware link management on (the NVM's firmware parameters, bit 15) the link-control read takes the MAC
// semaphore for the write that follows; a write the manageability veto holds back still gives it back.
TEST_F(PraxReset, VetoedLinkControlWriteGivesBackTheSemaphore) {
    ASSERT_NO_FATAL_FAILURE(Load(R"("faults": {"mng_veto": true})"));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x0F, 0x700), VEK_SUCCESS);  // firmware pointer
    ASSERT_EQ(VekWriteEeprom16(handle, 0x702, 0x710), VEK_SUCCESS);  // its parameter pointer
    ASSERT_EQ(VekWriteEeprom16(handle, 0x711, 0x8000), VEK_SUCCESS);  // link management enabled
    struct prax_hw *hw = _VekPraxShared(handle);
    ASSERT_TRUE(prax_verify_lesm_fw_enabled_m402(hw));
    constexpr VEK_REGISTER kSwFwSync = 0x10160;
    constexpr UINT32 kMacCsr = 0x8;
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);  // the flow-control set-up writes the link control
    EXPECT_EQ(Reg(handle, kSwFwSync) & kMacCsr, 0u);
    BOOLEAN locked = FALSE;
    UINT32 autoc = 0;
    ASSERT_EQ(hw->mac.ops.prot_autoc_read(hw, &locked, &autoc), PRAX_SUCCESS);
    ASSERT_TRUE(locked);
    EXPECT_EQ(hw->mac.ops.prot_autoc_write(hw, autoc, locked), PRAX_SUCCESS);
    EXPECT_EQ(Reg(handle, kSwFwSync) & kMacCsr, 0u);
}

TEST(PraxFiller, ResetStartStopAndInterruptSlots) {
    VEK_ADAPTER_PRIVATE_STRUCTURE priv{};
    VEK_ADAPTER_STRUCTURE adapter{};
    adapter.Private = &priv;
    adapter.VekMacType = 0x30002;
    adapter.VendorInfo.Device = 0x4A9C;
    _VekPraxInitAdapterFunctions(&adapter, 0);
    const VEK_NDI_FUNCTION_TABLE &t = adapter.NdiFunctions;
    EXPECT_EQ(t.VekFuncResetAdapter, _VekPraxResetAdapter);
    EXPECT_EQ(t.VekFuncStartAdapter, _VekPraxStartAdapter);
    EXPECT_EQ(t.VekFuncStopAdapter, _VekPraxStopAdapter);
    EXPECT_EQ(t.VekFuncSetInterrupts, _VekPraxSetInterrupts);
    EXPECT_EQ(t.VekFuncCheckIfPhyResetIsBlocked, _VekPraxCheckIfPhyResetIsBlocked);
    adapter.VekMacType = 0x30001;
    adapter.NdiFunctions = {};
    _VekPraxInitAdapterFunctions(&adapter, 0);
    EXPECT_EQ(adapter.NdiFunctions.VekFuncCheckIfPhyResetIsBlocked, nullptr);
    adapter.VekMacType = 0x30064;
    adapter.VendorInfo.Device = 0x4AB0;
    _VekPraxInitAdapterFunctions(&adapter, 0);
    EXPECT_EQ(adapter.NdiFunctions.VekFuncResetAdapter, _VekPraxVfResetAdapter);
}

// A throttle vector names a register of one of the two throttle blocks: one whose register would lie outside the
// register set is refused and writes nothing, where its 32-bit sum used to wrap onto another register (0x3FFFB758:
// the device control register at 0).
TEST_F(PraxReset, ThrottleVectorsOutsideTheRegisterSetAreRefusedAndWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(Load());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekStartInterruptThrottleTimer(handle, 0, 5), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x820), 5u << 3);
    EXPECT_EQ(VekStartInterruptThrottleTimer(handle, 30, 7), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x122A0 + 4 * 30), 7u << 3);
    const UINT32 control = Reg(handle, 0x0);
    for (const UINT32 vector : {0x3FFFB758u, 0x10000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const uint64_t writes = sim::bus_writes(kPort0);
        EXPECT_NE(VekStartInterruptThrottleTimer(handle, vector, 5), VEK_SUCCESS) << std::hex << vector;
        EXPECT_EQ(sim::bus_writes(kPort0), writes) << std::hex << vector;
    }
    EXPECT_EQ(Reg(handle, 0x0), control);
}

}  // namespace

}  // namespace module3_prax_reset_test
