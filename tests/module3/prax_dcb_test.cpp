// The hardware DCB arbiter of the simulated 10 Gb cards through the core: eight packet buffers, the arbiter bits,
// the priority maps and each priority's queues on enable; single buffers and queue 0 on disable.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vektxrx.h"

namespace module3_prax_dcb_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kRingFlags = 0xE0000000;  // rings, flash and NVM

class PraxDcb : public praxtest::PraxPair {
  protected:
    VEK_ADAPTER_HANDLE Load(const std::string &Model, const std::string &Device) {
        LoadPair(Model, Device, "");
        return OpenFirst(kRingFlags);
    }
    static void Set(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
        EXPECT_EQ(VekWriteMacRegister32(Handle, Offset, Value), VEK_SUCCESS);
    }
    static void ExpectBuffers(VEK_ADAPTER_HANDLE Handle, PRAX_TX_FIFO_CONFIG Tx, PRAX_RX_FIFO_CONFIG Rx) {
        PRAX_TX_FIFO_CONFIG tx{};
        PRAX_RX_FIFO_CONFIG rx{};
        EXPECT_EQ(_VekPraxGetNumberOfTxPB(Handle, &tx), VEK_SUCCESS);
        EXPECT_EQ(_VekPraxGetNumberOfRxPB(Handle, &rx), VEK_SUCCESS);
        EXPECT_EQ(tx, Tx);
        EXPECT_EQ(rx, Rx);
    }
};

}  // namespace

// Enable: eight buffers each way, arbiter on, priority i to class i in both maps, the traffic-class arrangement
// written over the pools' one an earlier set-up left (its hash fields kept), legacy transmit and advanced receive
// descriptors, the last priority's queues current. Disable: single buffers, arbiter off, maps cleared, the
// arrangement and the transmit DCB bits taken back, queue 0. Both report eight user priorities.
TEST_F(PraxDcb, SecondGenerationEnablesAndDisablesTheArbiter) {
    VEK_ADAPTER_HANDLE handle = Load("m402", "0x4A9C");
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x2430, 0x41);
    Set(handle, 0x5818, 0x33800B);
    UINT32 priorities = 0;
    ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, TRUE, &priorities), VEK_SUCCESS);
    EXPECT_EQ(priorities, 8u);
    ExpectBuffers(handle, PRAX_TX_8_FIFO, PRAX_RX_8_FIFO);
    EXPECT_EQ(Reg(handle, 0x2430), 0x1u);
    EXPECT_EQ(Reg(handle, 0x5818), 0x338002u);
    EXPECT_EQ(Reg(handle, 0x8120) & 0xD, 0xDu);
    EXPECT_EQ(Reg(handle, 0x3020), 0xFAC688u);
    EXPECT_EQ(Reg(handle, 0xC800), 0xFAC688u);
    EXPECT_EQ(VekGetTxDescriptorType(handle), PRAX_DESC_LEGACY);
    EXPECT_EQ(VekGetRxDescriptorType(handle), PRAX_DESC_ADVANCED);
    EXPECT_EQ(VekGetCurrentTxQueue(handle), 120u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle), 112u);
    EXPECT_EQ(VekGetOffloadMode(handle) & VEK_OFFLOAD_DBC, VEK_OFFLOAD_DBC);

    priorities = 0;
    ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, FALSE, &priorities), VEK_SUCCESS);
    EXPECT_EQ(priorities, 8u);
    ExpectBuffers(handle, PRAX_TX_SINGLE_FIFO, PRAX_RX_SINGLE_FIFO);
    EXPECT_EQ(Reg(handle, 0x2430), 0x41u);
    EXPECT_EQ(Reg(handle, 0x3020), 0u);
    EXPECT_EQ(Reg(handle, 0xC800), 0u);
    EXPECT_EQ(Reg(handle, 0x5818), 0x338000u);
    EXPECT_EQ(Reg(handle, 0x8120) & 0xD, 0u);
    EXPECT_EQ(VekGetCurrentTxQueue(handle), 0u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle), 0u);
    EXPECT_EQ(VekGetOffloadMode(handle) & VEK_OFFLOAD_DBC, 0u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// The first generation: its own arbiter control and DCB enable, every fourth transmit and eighth receive queue.
TEST_F(PraxDcb, FirstGenerationUsesItsOwnRegistersAndQueues) {
    VEK_ADAPTER_HANDLE handle = Load("m401", "0x4A80");
    ASSERT_NE(handle, nullptr);
    Set(handle, 0x3D00, 0x48);
    UINT32 priorities = 0;
    ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, TRUE, &priorities), VEK_SUCCESS);
    EXPECT_EQ(priorities, 8u);
    ExpectBuffers(handle, PRAX_TX_8_FIFO, PRAX_RX_8_FIFO);
    EXPECT_EQ(Reg(handle, 0x3D00), 0x8u);
    EXPECT_EQ(Reg(handle, 0x50A0), 0x80000000u);
    EXPECT_EQ(VekGetCurrentTxQueue(handle), 28u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle), 56u);

    priorities = 0;
    ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, FALSE, &priorities), VEK_SUCCESS);
    EXPECT_EQ(priorities, 8u);
    ExpectBuffers(handle, PRAX_TX_SINGLE_FIFO, PRAX_RX_SINGLE_FIFO);
    EXPECT_EQ(Reg(handle, 0x3D00), 0x48u);
    EXPECT_EQ(Reg(handle, 0x50A0), 0u);
    EXPECT_EQ(VekGetCurrentTxQueue(handle), 0u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// A transmit queue the adapter does not have fails the enable even though every receive queue is taken; the
// remaining steps still run and the offload mode stays off.
TEST_F(PraxDcb, AFailedTransmitQueueFailsTheEnable) {
    VEK_ADAPTER_HANDLE handle = Load("m402", "0x4A9C");
    ASSERT_NE(handle, nullptr);
    _VekPraxInterface(handle)->NumberOfTxQueues = 100;  // queues 104, 112 and 120 are missing
    UINT32 priorities = 0;
    EXPECT_EQ(VekSetHwDceArbiterConfiguration(handle, TRUE, &priorities), VEK_INVALID_PARAMETER);
    EXPECT_EQ(priorities, 8u);
    EXPECT_EQ(VekGetCurrentTxQueue(handle), 96u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle), 112u);
    EXPECT_EQ(Reg(handle, 0x3020), 0xFAC688u);
    EXPECT_EQ(VekGetOffloadMode(handle) & VEK_OFFLOAD_DBC, 0u);
}

// Under the arbiter the MAC steers a received frame by the traffic class the receive map gives its VLAN priority:
// class c to queue 16c, untagged frames as priority 0; a map that moves a priority moves its frames; disabled (the
// maps cleared), every priority lands on queue 0. Each generation from the second on.
TEST_F(PraxDcb, ReceivedFramesLandOnTheQueueOfTheirPrioritysClass) {
    for (const auto &[model, device] : {std::pair{"m402", "0x4A9C"}, std::pair{"m404", "0x4AD0"}}) {
        SCOPED_TRACE(model);
        TearDown();
        VEK_ADAPTER_HANDLE handle = Load(model, device);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        UINT32 priorities = 0;
        ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, TRUE, &priorities), VEK_SUCCESS);
        _VekPraxApplyMacLoopbackMode(handle);
        ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        UINT8 own[6] = {};
        _VekPraxReadAdapterMacAddress(handle, own);
        // Sends a frame with the priority (or none: -1) and answers the receive queue it came back on, or -1.
        const auto looped = [&](int Priority) {
            std::vector<UINT8> frame(96, 0x5A);
            std::copy(own, own + 6, frame.begin());
            frame[6] = 0x02;
            if (Priority >= 0) {
                frame[12] = 0x81;
                frame[13] = 0x00;
                frame[14] = static_cast<UINT8>(Priority << 5);
                frame[15] = 0x05;
                frame[16] = 0x88;
                frame[17] = 0xB5;
            } else {
                frame[12] = 0x88;
                frame[13] = 0xB5;
            }
            EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0,
                                                       nullptr),
                      VEK_SUCCESS);
            std::vector<UINT8> received(16384);
            for (UINT32 q = 0; q < 128; q += 16) {
                UINT32 got = static_cast<UINT32>(received.size());
                if (VekReceiveDataOnQueue(handle, q, received.data(), &got, nullptr) == VEK_SUCCESS) {
                    return static_cast<int>(q);
                }
            }
            return -1;
        };
        for (int p = 0; p < 8; ++p) EXPECT_EQ(looped(p), 16 * p) << p;
        EXPECT_EQ(looped(-1), 0);
        // Priority 3 to class 5, priority 5 to class 3.
        Set(handle, 0x3020, (Reg(handle, 0x3020) & ~(07u << 9 | 07u << 15)) | 5u << 9 | 3u << 15);
        EXPECT_EQ(looped(3), 80);
        EXPECT_EQ(looped(5), 48);
        ASSERT_EQ(VekSetHwDceArbiterConfiguration(handle, FALSE, &priorities), VEK_SUCCESS);
        for (UINT32 q = 16; q < 128; q += 16) ASSERT_EQ(VekSetCurrentRxQueue(handle, q), VEK_SUCCESS);
        ASSERT_EQ(VekSetCurrentRxQueue(handle, 0), VEK_SUCCESS);
        for (int p : {1, 7}) EXPECT_EQ(looped(p), 0) << p;
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

}  // namespace module3_prax_dcb_test
