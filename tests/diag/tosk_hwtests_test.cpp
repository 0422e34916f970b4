// FIFO, EEPROM, flash-security, EEE, wake-up and cable-reflection tests on the regtest function through the
// test-only module, its data path looped back.
#include <array>

#include "packet_buffer.h"
#include "regtest_fixture.h"

namespace diag_tosk_hwtests_test {

namespace {

using regtest::kEepromFailed;
using regtest::kFifoFailed;
using regtest::kLocation;
using regtest::kLpiNotAchieved;
using regtest::kNotSupported;
using regtest::RegNode;

class FifoTest : public RegNode {};

// With no bytes to cover, no dword is written or compared, yet the loop over patterns still runs:
// one heading per pattern, and an empty buffer counts as a pass.
TEST_F(FifoTest, AnEmptyBufferPrintsFivePatternsAndPasses) {
    Open(R"({"pb_bytes": 0})");
    Console();
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Count(Written(), "Running pattern test with pattern 0x"), 5u);
    EXPECT_NE(Written().find("Entering generic FIFO test."), std::string::npos);
}

TEST_F(FifoTest, EveryDwordHoldsEveryPattern) {
    Open();
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), VEK_SUCCESS);
    const sim::PacketBuffer &buffer = sim::regtest_packet_buffer(kLocation);
    // 0x4000 dwords are 64 KiB, the size used when Open gets no pb_bytes. Each of the five
    // patterns writes each dword once, so 5 * 16384 = 81920 writes.
    EXPECT_EQ(buffer.writes(), 5u * 0x4000);
    // The last dword still holds the last pattern, all ones, which shows that the run reaches the
    // end of the buffer.
    EXPECT_EQ(buffer.peek(0x3FFF), 0xFFFFFFFFu);
    EXPECT_TRUE(sim::regtest_log(kLocation).empty());
}

TEST_F(FifoTest, ADwordReadingWrongOncePassesOnTheReread) {
    // 256 bytes are 64 dwords, so dword 7 lies inside the buffer. Its first read is wrong and the
    // second right: one mismatch line, one reread and no failure.
    Open(R"({"pb_bytes": 256, "pb_wrong_once": 7})");
    Console();
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Count(Written(), "DWORD 7 ReadValue"), 1u);
    EXPECT_EQ(Count(Written(), "Rereading.."), 1u);
    EXPECT_EQ(Count(Written(), "Failing.."), 0u);
}

TEST_F(FifoTest, AStuckBitFailsEveryPatternThatNeedsItClear) {
    // 100 / 32 gives dword 3, and 100 - 96 gives bit 4. In 0xa5 that bit is clear, so the byte
    // reads back as 0xb5; a zero dword reads as 0x10. The all-ones pattern has the bit set and
    // can't show the fault, so a later pattern that passes must not wipe out the earlier failure.
    Open(R"({"pb_bytes": 256, "pb_stuck_bit": 100})");  // bit 4 of dword 3
    Console();
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), kFifoFailed);
    EXPECT_NE(Written().find("DWORD 3 ReadValue 0xa5a5a5b5 but expected 0xa5a5a5a5. Failing.."), std::string::npos);
    EXPECT_NE(Written().find("DWORD 3 ReadValue 0x00000010 but expected 0x00000000. Failing.."), std::string::npos);
    // Each failing pattern stops at the dword and goes on with the next pattern: all five were run.
    EXPECT_EQ(Count(Written(), "Running pattern test"), 5u);
}

TEST_F(FifoTest, TheStopFlagEndsBeforeTheNextPattern) {
    Open(R"({"pb_bytes": 64})");
    Console();
    // The flag is already set on entry, so it must be looked at before the first pattern too.
    // Being stopped is not an error: the result is still success. 64 bytes make the 16 dwords
    // passed in.
    UINT32 stop = 1;
    EXPECT_EQ(_ToskFifoPatternTest(node_, 16, &stop), VEK_SUCCESS);
    EXPECT_EQ(Count(Written(), "Running pattern test"), 0u);
}

// The adapter takes a plain function pointer, which can't capture test state, so the hook records
// its calls in globals. The flag starts as TRUE so that FALSE later can only come from a call.
int g_ecc_calls = 0;
BOOLEAN g_ecc_enable = TRUE;
VEK_STATUS EccSwitch(VEK_ADAPTER_HANDLE, BOOLEAN Enable) {
    ++g_ecc_calls;
    g_ecc_enable = Enable;
    return VEK_SUCCESS;
}

TEST_F(FifoTest, TheMacTypesWithEccSwitchItOffFirst) {
    Extra = [](VEK_ADAPTER_STRUCTURE *Adapter) {
        Adapter->VekMacType = 57;
        Adapter->NdiFunctions._VekFuncConfigureEcc = EccSwitch;
    };
    Open(R"({"pb_bytes": 64})");
    g_ecc_calls = 0;
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), VEK_SUCCESS);
    // Exactly one call, and with FALSE: the FIFO test switches ECC off and does not switch it on
    // again itself.
    EXPECT_EQ(g_ecc_calls, 1);
    EXPECT_EQ(g_ecc_enable, FALSE);
    // Where ECC cannot be switched off the test does not run.
    node_->AdapterHandle->NdiFunctions._VekFuncConfigureEcc = nullptr;
    // The first run has already written to the buffer, so the count is compared with this snapshot
    // and not with zero.
    const uint64_t writes = sim::regtest_packet_buffer(kLocation).writes();
    EXPECT_EQ(_ToskGenericTestFifo(node_, nullptr), 0xC5DA0003u);
    EXPECT_EQ(sim::regtest_packet_buffer(kLocation).writes(), writes);
}

// ---- EEPROM and flash security ------------------------------------------------------------------------------

class EepromTest : public RegNode {
  public:
    void SetUp() override {
        // Words that sum to the module's target with the right checksum word.
        for (UINT32 i = 0; i < vektest::kChecksumWord; ++i) module_.Nvm[i] = static_cast<UINT16>(i * 3);
        UINT16 sum = 0;
        for (UINT32 i = 0; i < vektest::kChecksumWord; ++i) sum = static_cast<UINT16>(sum + module_.Nvm[i]);
        // The cast keeps the low 16 bits, so this also works when the sum is larger than the
        // target: the difference wraps, and adding it to the sum still gives the target modulo
        // 0x10000.
        module_.Nvm[vektest::kChecksumWord] = static_cast<UINT16>(vektest::kChecksumTarget - sum);
    }
};

TEST_F(EepromTest, ChecksumMatchOrAnyFailureDecides) {
    Open();
    EXPECT_EQ(_ToskGenericTestEeprom(node_, vektest::kChecksumWord), VEK_SUCCESS);  // size word not implemented
    // Flipping bit 0 turns word 5 from 15 into 14, so the sum is off by one and no longer fits the
    // stored checksum. The same XOR below restores the word.
    module_.Nvm[5] ^= 1;
    EXPECT_EQ(_ToskGenericTestEeprom(node_, vektest::kChecksumWord), kEepromFailed);
    module_.Nvm[5] ^= 1;
    // Both calls failing leave two zeros: still a failure.
    module_.FailWordAt = vektest::kChecksumWord;
    EXPECT_EQ(_ToskGenericTestEeprom(node_, vektest::kChecksumWord), kEepromFailed);
    module_.Nvm.assign(64, 0);  // a checksum of 0 stored
    // Word 0 alone brings the sum to the target, so the checksum to be stored is target - target =
    // 0, which is what the zeroed image holds.
    module_.Nvm[0] = vektest::kChecksumTarget;
    // No word of the 64-word image has this index, so reads work again.
    module_.FailWordAt = 0xFFFFFFFF;
    // This must hold before the next check means anything: it proves that 0 is the right checksum
    // here, so the failure below can come only from the failed read and not from a mismatch.
    ASSERT_EQ(_ToskGenericTestEeprom(node_, vektest::kChecksumWord), VEK_SUCCESS);
    module_.FailWordAt = vektest::kChecksumWord;  // the read fails, the computed checksum is 0 as well
    EXPECT_EQ(_ToskGenericTestEeprom(node_, vektest::kChecksumWord), kEepromFailed);
}

// Read through a plain function pointer, so the mode lives in a global. The loop below changes it
// before each call and needs no new adapter.
VEK_FLASH_MODE g_flash_mode = VEK_PROTECTED_FLASH_MODE;
VEK_FLASH_MODE FlashMode(VEK_ADAPTER_HANDLE) { return g_flash_mode; }

TEST_F(EepromTest, FlashSecurityByProgrammingMode) {
    Extra = [](VEK_ADAPTER_STRUCTURE *Adapter) { Adapter->NdiFunctions.VekFuncGetFlashProgrammingMode = FlashMode; };
    Open();
    const std::pair<VEK_FLASH_MODE, UINT32> kModes[] = {
        {VEK_PROTECTED_FLASH_MODE, 0},
        {VEK_FLASH_SECURITY_NOT_SUPPORTED, kNotSupported},
        {VEK_UNPROTECTED_FLASH_MODE, 0xC5DB8029u},
        {VEK_BLANK_FLASH_MODE, 0xC5DB8029u},
    };
    for (const auto &[mode, result] : kModes) {
        g_flash_mode = mode;
        // The mode is added to the message because all rows share this line; without it a failure
        // would not tell which row broke.
        EXPECT_EQ(_ToskGenericTestFlashSecurity(node_), result) << mode;
    }
}

// ---- EEE ---------------------------------------------------------------------------------------------------

class EeeTest : public RegNode {
  public:
    void SetUp() override {
        module_.Loop.Enabled = true;
        module_.Loop.Plug = true;  // frames come back in the PHY loopback the test sets
    }
    // Measures on the simulator's clock, not the wall clock, and turns nanoseconds into seconds.
    // The limits checked below are therefore in simulated time.
    double Seconds(const std::function<void()> &Call) {
        const uint64_t start = sim::now_ns();
        Call();
        return static_cast<double>(sim::now_ns() - start) / 1e9;
    }
};

TEST_F(EeeTest, LowPowerIdleLeftOnTrafficAndBackWhenIdlePasses) {
    Open();
    Console();
    // Starts as a value other than success, so a call that never stored its result can't pass. The
    // later test that expects a failure starts from 0 for the same reason.
    VEK_STATUS result = 1;
    // The caller gives neither parameters nor a stop flag, yet the traffic must still be ended
    // from the callback.
    const double seconds = Seconds([&] { result = _ToskGenericTestEee(node_, nullptr, nullptr); });
    EXPECT_EQ(result, VEK_SUCCESS);
    EXPECT_GT(hardware_.Frames, 0u);
    EXPECT_LT(seconds, 5.0);  // the first callback finds the link awake and ends the traffic
    EXPECT_EQ(hardware_.Eee[VEK_EEE_TX_LPI_EN], 0u);  // support back as it was: off
    EXPECT_EQ(hardware_.Eee[VEK_EEE_AN_FORCED], 0u);
    EXPECT_EQ(hardware_.DefaultsCalls, 1);
    EXPECT_NE(Written().find("ToskGenericTestEee: Forcing the EEE autoneg."), std::string::npos);
    EXPECT_EQ(node_->TxRxCallbackInterval, 0u);
    EXPECT_EQ(module_.Loop.Started, false);
}

TEST_F(EeeTest, LowPowerIdleThatNeverReturnsFails) {
    hardware_.LpiNeverReturns = true;
    Open();
    Console();
    EXPECT_EQ(_ToskGenericTestEee(node_, nullptr, nullptr), kLpiNotAchieved);
    EXPECT_NE(Written().find("no LPI state after transmit"), std::string::npos);
    // The two messages tell the stages apart: low-power idle was reached before the traffic, and
    // only the return to it afterwards failed.
    EXPECT_EQ(Written().find("no LPI state before transmit"), std::string::npos);
}

TEST_F(EeeTest, TrafficThatNeverWakesTheLinkStopsAfterThirtySeconds) {
    hardware_.TrafficKeepsLpi = true;
    // Support is on beforehand, so the last check can tell restoring the old state from simply
    // switching it off. The first test covers the case where it was off.
    hardware_.Eee[VEK_EEE_TX_LPI_EN] = hardware_.Eee[VEK_EEE_RX_LPI_EN] = hardware_.Eee[VEK_EEE_TX_LPI_FC] = 1;
    Open();
    Console();
    UINT32 stop = 0;
    VEK_STATUS result = 0;
    const double seconds = Seconds([&] { result = _ToskGenericTestEee(node_, nullptr, &stop); });
    EXPECT_EQ(result, kLpiNotAchieved);
    EXPECT_GE(seconds, 30.0);
    // The callback counts time in whole intervals and so can run past 30 seconds; the margin also
    // leaves room for the steps around the traffic.
    EXPECT_LT(seconds, 33.0);
    EXPECT_EQ(stop, 0u);  // cleared again after the callback ended the traffic
    EXPECT_NE(Written().find("ToskEeeTestCallback: Error, test took too much time."), std::string::npos);
    EXPECT_EQ(hardware_.Eee[VEK_EEE_TX_LPI_EN], 1u);  // support was on and is on again
}

// Only the address matters: no traffic runs in the test that registers it.
void CallersCallback(void *) {}

TEST_F(EeeTest, ACallbackAlreadyRegisteredIsKeptAndNoTrafficRuns) {
    Open();
    int context = 0;
    ASSERT_EQ(ToskRegisterTxRxCallback(node_, CallersCallback, 40, &context), VEK_SUCCESS);
    // The EEE test relies on its own callback to end the traffic, so with the slot taken it
    // returns an error before sending a frame and leaves the function, context and interval as the
    // caller set them.
    EXPECT_EQ(_ToskGenericTestEee(node_, nullptr, nullptr), 0xC5DB600Bu);
    EXPECT_EQ(hardware_.Frames, 0u);
    EXPECT_EQ(node_->TxRxCallback, CallersCallback);
    EXPECT_EQ(node_->TxRxCallbackContext, &context);
    EXPECT_EQ(node_->TxRxCallbackInterval, 40u);
    EXPECT_EQ(hardware_.Eee[VEK_EEE_TX_LPI_EN], 0u);
}

TEST_F(EeeTest, TheCallbackEndsTrafficWhenTheLinkLeavesLowPowerIdleOrTimeRunsOut) {
    Open();
    UINT32 stop = 0;
    VEK_STATUS result = 0;
    TOSK_EEE_TEST_CONTEXT context = {node_, &stop, &result, 0, FALSE};
    // Each call adds this interval to ElapsedMs, so 0 becomes 250 after the first one. It is set
    // by hand because no callback is registered here, and is cleared by hand at the end.
    node_->TxRxCallbackInterval = 250;
    hardware_.Eee[VEK_EEE_TX_LPI_EN] = hardware_.Eee[VEK_EEE_RX_LPI_EN] = 1;
    EXPECT_EQ(_ToskEeeTestCallback(&context), VEK_SUCCESS);  // still in low-power idle: traffic goes on
    EXPECT_EQ(stop, 0u);
    EXPECT_EQ(context.ElapsedMs, 250u);
    EXPECT_EQ(context.Ended, FALSE);

    hardware_.Frames = 1;  // a frame just now wakes the link
    hardware_.LastFrameNs = sim::now_ns();
    EXPECT_EQ(_ToskEeeTestCallback(&context), VEK_SUCCESS);
    EXPECT_EQ(stop, 1u);
    EXPECT_EQ(result, VEK_SUCCESS);
    EXPECT_EQ(context.Ended, TRUE);

    stop = 0;
    // 29900 + 250 = 30150 ms passes the 30-second limit in a single call. With the frame count
    // back at 0 the link is idle again, so only the time can end the traffic.
    context = {node_, &stop, &result, 29900, FALSE};
    hardware_.Frames = 0;
    EXPECT_EQ(_ToskEeeTestCallback(&context), VEK_SUCCESS);
    EXPECT_EQ(context.ElapsedMs, 30150u);
    EXPECT_EQ(stop, 1u);
    // The callback itself returns success even on timeout; the verdict travels through the result
    // pointer in the context.
    EXPECT_EQ(result, kLpiNotAchieved);
    EXPECT_EQ(context.Ended, TRUE);
    node_->TxRxCallbackInterval = 0;
}

// ---- Wake-up filters -------------------------------------------------------------------------------------------

class WakeUpTest : public RegNode {
  public:
    void SetUp() override {
        module_.Loop.Enabled = true;
        module_.Loop.OtherAddressAnswer = 1;  // the frames' addresses are the test's own
        module_.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    }
    VEK_STATUS Run() {
        TOSK_TXRX_PARAMETERS *params = ToskAllocateTxrxParametersStructure(TRUE);
        params->PacketSize = 256;
        const VEK_STATUS status = _ToskGenericTestWakeUpFilters(node_, params, nullptr, nullptr);
        // The wake-up test does not take over the parameters, so they are freed here after the
        // call, whatever its status.
        _VekFreeMemory(params, __FILE__, __LINE__);
        return status;
    }
};

TEST_F(WakeUpTest, MagicPacketsAndPlainFramesRaiseOnlyTheirFilters) {
    Open();
    Console();
    EXPECT_EQ(Run(), VEK_SUCCESS);
    EXPECT_NE(Written().find("Filter check for MAG / MC / BC passed!"), std::string::npos);
    EXPECT_NE(Written().find("Filter check for MAG / EX passed!"), std::string::npos);
    EXPECT_NE(Written().find("Filter check for BC / MC passed!"), std::string::npos);
    EXPECT_EQ(hardware_.WakeFilters, 0xF00FFu);
    EXPECT_EQ(module_.Loop.Started, false);
}

TEST_F(WakeUpTest, AnUnexpectedFilterFails) {
    // Raises one filter more than the frames account for. The check must compare exactly: looking
    // only for the expected bits would let this pass.
    hardware_.ExtraWake = VEK_WAKEUP_ARP_BIT;
    Open();
    Console();
    EXPECT_EQ(Run(), 0xC5DB8020u);
    EXPECT_NE(Written().find("Error, filter check fail for MAG / MC / BC."), std::string::npos);
}

TEST_F(WakeUpTest, AFrameThatDoesNotComeBackIsReported) {
    module_.Loop.DropAll = true;
    Open();
    Console();
    // A lost frame has a status of its own, different from the one for a wrong filter, so the two
    // causes can be told apart.
    EXPECT_EQ(Run(), 0xC5DB7014u);
    EXPECT_NE(Written().find("ToskTestWakeUpFilters: Packet was not received."), std::string::npos);
}

// ---- Cable reflections -----------------------------------------------------------------------------------------

class TdrTest : public RegNode {};

TEST_F(TdrTest, DistancesArriveInReversePairOrder) {
    // Each entry is a distance and a status. Distance i comes from entry 3 - i: 78 from the last
    // entry lands in slot 0, and 12 from the first in slot 3.
    hardware_.Cable = {{{12, 0}, {34, 0}, {56, 0}, {78, 0}}};
    Open();
    UINT32 distances[4] = {9, 9, 9, 9};
    BOOLEAN good = FALSE;
    EXPECT_EQ(_ToskAquantiaPerformTdrCheck(node_, distances, &good), TRUE);
    EXPECT_EQ(good, TRUE);
    EXPECT_EQ(distances[0], 78u);
    EXPECT_EQ(distances[3], 12u);
    EXPECT_EQ(hardware_.TdrRuns, 1);
}

TEST_F(TdrTest, AFaultyPairMakesABadCable) {
    hardware_.Cable = {{{12, 0}, {34, 0x3}, {56, 0}, {78, 0x8}}};
    Open();
    UINT32 distances[4] = {};
    BOOLEAN good = TRUE;
    // TRUE says only that the measurement finished; whether the cable is good comes back
    // separately. Here the 0x3 of the second entry makes it bad, as the 0x8 of the fourth does not
    // count.
    EXPECT_EQ(_ToskAquantiaPerformTdrCheck(node_, distances, &good), TRUE);
    EXPECT_EQ(good, FALSE);
    hardware_.Cable[1].Status = 0x8;  // only the fourth bit of a field: still good
    EXPECT_EQ(_ToskAquantiaPerformTdrCheck(node_, distances, &good), TRUE);
    EXPECT_EQ(good, TRUE);
}

TEST_F(TdrTest, AMeasurementStillRunningAfterTwentySecondsGivesNothing) {
    hardware_.Cable = {{{12, 0}, {34, 0}, {56, 0}, {78, 0}}};
    hardware_.TdrNeverCompletes = true;
    Open();
    Console();
    // Filled with values the timeout must not leave behind: the zeros and the FALSE checked below
    // show that the outputs are written even when there is no measurement.
    UINT32 distances[4] = {9, 9, 9, 9};
    BOOLEAN good = TRUE;
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(_ToskAquantiaPerformTdrCheck(node_, distances, &good), FALSE);
    EXPECT_GE(sim::now_ns() - start, 20000000000u);
    EXPECT_EQ(good, FALSE);
    for (UINT32 d : distances) EXPECT_EQ(d, 0u);
    EXPECT_NE(Written().find("TDR function did not complete in 20 sec."), std::string::npos);
}

}  // namespace

}  // namespace diag_tosk_hwtests_test
