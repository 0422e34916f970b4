// Module 0's life cycle through the public calls on the simulated M144: start with its hardware bring-up (once,
// and not for the flags that skip it), stop, reset, PHY reset, the driver-loaded bit from opening to release,
// the faults of auto-read and configuration done, and the packet-buffer split's packet size.
#include "m144_port.h"

namespace module0_brel_lifecycle_test {

namespace {

using m144port::M144Port;
using m144port::kPort;

constexpr UINT32 kToolFlags = 0x70000000;  // NVM, flash, PHY resets allowed; no transmit/receive set-up
// Bit 31 on top of the tool flags. An open with it sets the driver-loaded bit, and the
// configuration-done case below needs it as well.
constexpr UINT32 kFullFlags = 0xF0000000;
// kRal0 and kRah0 are the first entry of the receive address list; kMta and kUta are the bases of
// tables of 128 words each, indexed in steps of 4 bytes.
constexpr VEK_REGISTER kCtrl = 0x0000, kCtrlExt = 0x0018, kIms = 0x00D0, kRctl = 0x0100, kTctl = 0x0400,
                       kEims = 0x1524, kEiam = 0x5B68, kRal0 = 0x5400, kRah0 = 0x5404, kMta = 0x5200, kUta = 0xA000,
                       kIpsecStatus = 0xB408, kIpsecControl = 0xB430;
constexpr UINT32 kDriverLoaded = 0x10000000;
// A piece of JSON that begins with a comma because it is appended after other keys. Its 1500 ms of
// autonegotiation is why the start test waits 2000 ms before it asks for the link.
const std::string kPartner = R"(, "link_partner": {"abilities": "0x2F", "pause": "0x0C00", "autoneg_ms": 1500})";

// The list lies in two blocks with a gap between them: entry 15 is at 0x5478, entry 16 at 0x54E0
// and entry 31 at 0x5558. A single stride from 0x5400 would miss the upper sixteen.
VEK_REGISTER ReceiveAddressLow(UINT32 i) { return i < 16 ? 0x5400 + 8 * i : 0x54E0 + 8 * (i - 16); }

// Leaves traces of the adapter's use in the registers that the bring-up must put back.
void Dirty(VEK_ADAPTER_HANDLE handle) {
    EXPECT_EQ(VekWriteMacRegister32(handle, kIms, 0xFFFF), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMacRegister32(handle, kRctl, 0x801E), VEK_SUCCESS);
    // Entry 0 is left out because it holds the port's own address, which the start test checks by
    // value; entries 1 to 31 must come back as 0.
    for (UINT32 i = 1; i < 32; ++i) EXPECT_EQ(VekWriteMacRegister32(handle, ReceiveAddressLow(i), 0x11223344), VEK_SUCCESS);
    // One stray word in each table is enough, since the start test reads all 128 words of both.
    EXPECT_EQ(VekWriteMacRegister32(handle, kMta + 4 * 5, 0x80), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMacRegister32(handle, kUta + 4 * 7, 0x1), VEK_SUCCESS);
}

TEST_F(M144Port, StartBringsTheHardwareUpOnceWithThePortsAddressAndLink) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags, kPartner);
    ASSERT_NE(handle, nullptr);
    Dirty(handle);
    // The log already holds what opening did; emptied here, it shows the steps of the start alone.
    sim::m144_clear_log(kPort);

    EXPECT_EQ(Detect(handle), 0x03C60170u);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    // The order is the point: mastering goes off before the reset, and the PHY is written only
    // after the NVM has been reloaded.
    EXPECT_TRUE(InOrder({"master disable", "reset port 1", "nvm reload port 1", "mdic write phy 1 reg 0"})) << ::testing::PrintToString(CardLog());
    EXPECT_EQ(Reg(handle, kIms), 0u) << "interrupts masked";
    // The first byte of the address sits in the lowest bits: 02 A7 E5 40 reads back as 0x40E5A702,
    // and the last two bytes, 00 11, as 0x1100 in the high register.
    EXPECT_EQ(Reg(handle, kRal0), 0x40E5A702u);
    // The bring-up ends with the receive unit off, which takes the address-valid bit.
    EXPECT_EQ(Reg(handle, kRah0), 0x00001100u);
    for (UINT32 i = 1; i < 32; ++i) EXPECT_EQ(Reg(handle, ReceiveAddressLow(i)), 0u) << i;
    for (UINT32 i = 0; i < 128; ++i) {
        EXPECT_EQ(Reg(handle, kMta + 4 * i), 0u) << i;
        EXPECT_EQ(Reg(handle, kUta + 4 * i), 0u) << i;
    }
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), (std::vector<UINT8>{0x02, 0xA7, 0xE5, 0x40, 0x00, 0x11}));
    EXPECT_FALSE(handle->AdapterStopped);
    EXPECT_TRUE(handle->AdapterInitialized);

    VekDelayMilliseconds(2000);
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);

    // A started adapter is left alone.
    sim::m144_clear_log(kPort);
    // A second start also returns success, so the return code cannot tell it from a real bring-up.
    // The trace line, the empty log and the unchanged control register can.
    const UINT32 ctrl = Peek(kCtrl);
    TraceFrom(0x800);
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_NE(Trace().find("Adapter is already started, exiting _VekBrelStartAdapter\n"), std::string::npos);
    EXPECT_TRUE(CardLog().empty());
    EXPECT_EQ(Peek(kCtrl), ctrl);
}

TEST_F(M144Port, TheTopByteOfTheFlagsDecidesTheBringUp) {
    const struct {
        // The bits count in combination: 0xC0000000 brings the hardware up, yet 0xD0000000, which
        // adds bit 28, does not; 0x20000000 alone is enough, while bit 31 alone is not.
        UINT32 flags;
        bool brought_up;
        VEK_STATUS status;
    } cases[] = {
        {0x70000000, true, VEK_SUCCESS},
        {0x60000000, true, VEK_SUCCESS},
        {0x20000000, true, VEK_SUCCESS},
        {0x00000000, false, VEK_SUCCESS},
        {0x80000000, false, VEK_SUCCESS},  // the rings only
        {0xD0000000, false, VEK_SUCCESS},
        {0xC0000000, true, VEK_SUCCESS},
    };
    for (const auto &c : cases) {
        VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
        ASSERT_NE(handle, nullptr);
        // Each case opens with the same flags and swaps them afterwards, so a difference in the
        // log comes from the start's reading of InitFlags and not from the open.
        handle->InitFlags = c.flags;
        sim::m144_clear_log(kPort);
        EXPECT_EQ(VekStartAdapter(handle), c.status) << std::hex << c.flags;
        EXPECT_EQ(LogCount("reset port 1"), c.brought_up ? 1u : 0u) << std::hex << c.flags;
        // A start that skips the hardware still counts as a start: each row expects success, so
        // AdapterStopped must be FALSE in each.
        EXPECT_EQ(handle->AdapterStopped, c.status == VEK_SUCCESS ? FALSE : TRUE) << std::hex << c.flags;
        // Called by hand to release this adapter before the next open. The framework calls it once
        // more after the body, so it has to bear a repeated call.
        TearDown();
    }
}

TEST_F(M144Port, StopSwitchesTheUnitsOffAndMasksEveryInterrupt) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    // Switch on first what the stop has to switch off; otherwise the zeros below could be what the
    // start left behind.
    const std::pair<VEK_REGISTER, UINT32> writes[] = {{kIms, 0xFFFFFFFF}, {kEims, 0x1FFFFFF}, {kRctl, 0x801E}, {kTctl, 0x2}};
    for (const auto &[reg, value] : writes) ASSERT_EQ(VekWriteMacRegister32(handle, reg, value), VEK_SUCCESS);

    ASSERT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kIms), 0u);
    EXPECT_EQ(Reg(handle, kEims), 0u);
    // EIAM goes the other way: the stop fills it with the same 25 bits that were set in EIMS above
    // instead of clearing it.
    EXPECT_EQ(Reg(handle, kEiam), 0x1FFFFFFu);
    EXPECT_EQ(Reg(handle, kRctl) & 0x801E, 0u);
    EXPECT_EQ(Reg(handle, kTctl) & 0x2, 0u);
    EXPECT_EQ(Reg(handle, kRah0) & 0x80000000, 0u) << "receive address 0 no longer valid";
    EXPECT_TRUE(handle->AdapterStopped);

    // Interrupts are the one unit a caller switches on again by itself.
    ASSERT_EQ(VekSetInterrupts(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kIms), 0xFFFFFFFFu);
}

TEST_F(M144Port, ResetPulsesThePhyResetThenBringsTheHardwareUpAgain) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags, kPartner);
    ASSERT_NE(handle, nullptr);
    Detect(handle);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    // Without this, the reset and NVM reload of the start just made would satisfy the order check
    // below.
    sim::m144_clear_log(kPort);
    ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(InOrder({"phy reset port 1", "reset port 1", "nvm reload port 1"})) << ::testing::PrintToString(CardLog());
    EXPECT_FALSE(handle->AdapterStopped);
    EXPECT_EQ(static_cast<UINT32>(handle->OffloadInfo.EnabledOffload), 0x50u);
    EXPECT_EQ(handle->LinkSettings.LoopbackMode, VEK_LOOPBACK_MODE_INVALID);

    sim::m144_clear_log(kPort);
    ASSERT_EQ(VekResetPhy(handle), VEK_SUCCESS);
    EXPECT_EQ(LogCount("phy reset port 1"), 1u);
    // The entry "phy reset port 1" contains this text, so the zero also relies on LogCount
    // matching from the beginning of an entry.
    EXPECT_EQ(LogCount("reset port 1"), 0u);
}

// Auto-read and configuration done that never come are traced, and the calls carry on.
TEST_F(M144Port, StuckDoneBitsAreTracedAndPassed) {
    {
        VEK_ADAPTER_HANDLE handle = Open(kToolFlags, R"(, "faults": {"auto_read_stuck": true})");
        ASSERT_NE(handle, nullptr);
        // Tracing must be on before the call, because the start still returns success and the
        // message is what shows that the wait ran out.
        TraceFrom(0x840);
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        EXPECT_NE(Trace().find("Auto Read Done did not complete\n"), std::string::npos);
        EXPECT_FALSE(handle->AdapterStopped);
        TearDown();
    }
    // The configuration-done wait belongs to the PHY operations of a full initialisation.
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags, R"(, "faults": {"cfg_done_stuck": true})");
    ASSERT_NE(handle, nullptr);
    TraceFrom(0x840);
    EXPECT_EQ(VekResetPhy(handle), VEK_SUCCESS);
    EXPECT_NE(Trace().find("MNG configuration cycle has not completed.\n"), std::string::npos);
}

TEST_F(M144Port, TheDriverLoadedBitLastsFromAFullOpenToRelease) {
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Reg(handle, kCtrlExt) & kDriverLoaded, kDriverLoaded);
    EXPECT_EQ(handle->InitFlags, kFullFlags);
    sim::m144_clear_log(kPort);
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    // Peek takes no handle, so the register can still be read after the release has ended the
    // handle's life.
    EXPECT_EQ(Peek(kCtrlExt) & kDriverLoaded, 0u);
    EXPECT_TRUE(InOrder({"phy reset port 1", "reset port 1", "nvm reload port 1"})) << ::testing::PrintToString(CardLog());
    size_t mapped = 0, dma = 0;
    // Both tables are global and outlive the adapter: an entry still in use here is a mapping or
    // DMA block that was not given back.
    for (const auto &entry : Global_LinuxMemoryMapTable) mapped += entry.Used != 0;
    for (const auto &entry : Global_LinuxDmaPciMemoryTable) dma += entry.Used != 0;
    EXPECT_EQ(mapped, 0u);
    EXPECT_EQ(dma, 0u);

    // The tools' flags leave the bit alone.
    handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Reg(handle, kCtrlExt) & kDriverLoaded, 0u);
}

TEST_F(M144Port, TheDriverLoadedBitSitsWhereTheKindKeepsIt) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    // The kind is faked by overwriting the field. The real one is kept and put back at the end, so
    // that the tear-down works on the adapter as it was opened.
    const VEK_MAC_TYPE own = handle->VekMacType;
    // A register of 0 marks a kind without such a bit; it does not mean the control register at
    // offset 0. For that kind both candidate registers must stay unchanged.
    const struct {
        VEK_MAC_TYPE type;
        VEK_REGISTER reg;
        UINT32 bit;
    } cases[] = {{7, 0, 0}, {11, 0x5820, 0x08000000}, {65, kCtrlExt, kDriverLoaded}};
    for (const auto &c : cases) {
        handle->VekMacType = c.type;
        const UINT32 before = c.reg != 0 ? Peek(c.reg) : 0;
        const UINT32 ctrl_ext = Peek(kCtrlExt), manc = Peek(0x5820);
        _VekBrelSetDriverLoadedBit(handle, TRUE);
        if (c.reg == 0) {
            EXPECT_EQ(Peek(kCtrlExt), ctrl_ext);
            EXPECT_EQ(Peek(0x5820), manc);
            continue;
        }
        EXPECT_EQ(Peek(c.reg) & c.bit, c.bit) << c.type;
        _VekBrelSetDriverLoadedBit(handle, FALSE);
        EXPECT_EQ(Peek(c.reg) & c.bit, 0u) << c.type;
        // Setting and clearing must leave the other bits as they were, so the helper has to change
        // the one bit within the value it reads.
        EXPECT_EQ(Peek(c.reg) & ~c.bit, before & ~c.bit) << c.type;
    }
    handle->VekMacType = own;
}

TEST_F(M144Port, InterruptMaskingFollowsTheKind) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    const VEK_MAC_TYPE own = handle->VekMacType;
    const struct {
        VEK_MAC_TYPE type;
        // What is left after masking from 0xFFFF, 0xFFFF and 0. Kind 60 clears both masks and sets
        // ten EIAM bits; kind 31 leaves EIMS alone yet sets five; kind 1 keeps bit 3 of IMS, hence
        // 0x8.
        UINT32 ims, eims, eiam;
    } cases[] = {{61, 0, 0xFFFF, 0}, {60, 0, 0, 0x3FF}, {31, 0, 0xFFFF, 0x1F}, {62, 0, 0, 0x1FFFFFF}, {1, 0x8, 0xFFFF, 0}};
    for (const auto &c : cases) {
        handle->VekMacType = c.type;
        // Written straight to the simulated card, past the faked kind. Each case needs fresh
        // values, or a register masked by one case would look masked in the next.
        for (VEK_REGISTER reg : {kIms, kEims}) sim::register_write(kPort, 0, reg, 0xFFFF);
        sim::register_write(kPort, 0, kEiam, 0);
        ASSERT_EQ(_VekBrelSetInterrupts(handle, FALSE), VEK_SUCCESS);
        EXPECT_EQ(Peek(kIms), c.ims) << c.type;
        EXPECT_EQ(Peek(kEims), c.eims) << c.type;
        EXPECT_EQ(Peek(kEiam), c.eiam) << c.type;
    }
    handle->VekMacType = own;
}

TEST_F(M144Port, IpsecEnableBitsAndAssociationsInUse) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    _VekBrelIpSecSetEnableBit(handle, TRUE, FALSE);
    EXPECT_EQ(Peek(kIpsecControl), 0x1u);
    // Each call decides both bits: going from 0x1 to 0x2 shows that a FALSE clears its bit and
    // does not merely leave it alone.
    _VekBrelIpSecSetEnableBit(handle, FALSE, TRUE);
    EXPECT_EQ(Peek(kIpsecControl), 0x2u);
    _VekBrelIpSecSetEnableBit(handle, TRUE, TRUE);
    EXPECT_EQ(Peek(kIpsecControl), 0x3u);
    EXPECT_EQ(Peek(kIpsecStatus), 0u);
    EXPECT_EQ(_VekGetUsedIpSecSaCount(handle), 0u);
}

// The circuit-breaker registers outside the chipset LAN are plain register accesses; on the chipset LAN a
// command that never completes times out.
TEST_F(M144Port, CircuitBreakerRegisters) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekWriteCircuitBreakerReg32(handle, kIms, 0x30), VEK_SUCCESS);
    UINT32 value = 0;
    ASSERT_EQ(_VekReadCircuitBreakerReg32(handle, kIms, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x30u);
    const VEK_MAC_TYPE own = handle->VekMacType;
    // Kind 52 selects the chipset LAN's command path, which this card does not complete, so both
    // directions must end in a timeout.
    handle->VekMacType = 52;
    EXPECT_EQ(_VekWriteCircuitBreakerReg32(handle, kIms, 0x40), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(_VekReadCircuitBreakerReg32(handle, kIms, &value), VEK_TIMEOUT_ERROR);
    handle->VekMacType = own;
}

// The packet size of the older kinds comes from the packet-buffer split; a share that reads 0 keeps the limit
// instead of wrapping below zero, and a FIFO too small for the receive maximum leaves the split alone.
UINT32 g_fifo_size = 0;
UINT32 FifoSize(VEK_ADAPTER_HANDLE) { return g_fifo_size; }

TEST_F(M144Port, PacketSizeFromTheSplitNeverWraps) {
    constexpr VEK_REGISTER kPba = 0x1000;
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags);
    ASSERT_NE(handle, nullptr);
    const VEK_MAC_TYPE own = handle->VekMacType;
    handle->VekMacType = 60;
    const UINT32 limit = std::min<UINT32>(VekGetMaximumContiguousAllocationSize(), 16367);
    // The smaller share less 17 bytes when it is below the limit; every kind from 50 on at most 9216.
    auto expected = [&](UINT32 share) { return std::min<UINT32>(share > 17 && share < limit ? share - 17 : limit, 9216); };
    const struct {
        // Each half of the word is a share in KB and the smaller one counts: 0x00080010 holds 8
        // and 16, so 8 * 1024. A 0 in either half makes the share 0.
        UINT32 pba, share;
    } cases[] = {{0, 0}, {0x00000010, 0}, {0x00100000, 0}, {0x00080010, 8 * 1024}, {0x00040010, 4 * 1024},
                 {0x00100020, 16 * 1024}};
    for (const auto &c : cases) {
        sim::register_write(kPort, 0, kPba, c.pba);
        // The return value is the limit whatever the split; the size worked out from the split
        // goes into MaxPacketSize.
        EXPECT_EQ(_VekBrelCalculateMaxPacketSize(handle), limit);
        EXPECT_EQ(handle->MaxPacketSize, expected(c.share)) << std::hex << c.pba;
    }

    handle->NdiFunctions.VekFuncGetFifoSize = FifoSize;
    const struct {
        UINT32 fifo, pba;
    } splits[] = {{0, 0x00080010}, {4096, 0x00080010}, {8192, 0x00080010}, {40 * 1024, 32}};
    for (const auto &c : splits) {
        g_fifo_size = c.fifo;
        // Seeded again for each size, so that a split left alone can be told from one rewritten.
        // The call returns success in both cases; of these sizes only 40960 replaces the word,
        // with 32.
        sim::register_write(kPort, 0, kPba, 0x00080010);
        ASSERT_EQ(_VekBrelPartitionFifo(handle, 2), VEK_SUCCESS);
        EXPECT_EQ(Peek(kPba), c.pba) << c.fifo;
    }
    // The FIFO size is still the 40960 of the last round here, and the second argument alone
    // changes the result: 8 for 1, 32 for 0.
    ASSERT_EQ(_VekBrelPartitionFifo(handle, 1), VEK_SUCCESS);
    EXPECT_EQ(Peek(kPba), 8u);
    ASSERT_EQ(_VekBrelPartitionFifo(handle, 0), VEK_SUCCESS);
    EXPECT_EQ(Peek(kPba), 32u);
    EXPECT_EQ(handle->MaxPacketSize, expected(0)) << "a split without a transmit share keeps the limit";
    handle->VekMacType = own;
}

}  // namespace

}  // namespace module0_brel_lifecycle_test
