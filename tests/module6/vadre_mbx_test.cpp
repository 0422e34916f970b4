// The PF/VF mailbox of the switch-host-interface shared code: the PF side of VF 0's mailbox and the VF side, two
// instances of the state machine over one mailbox memory, driven by alternating `process`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "vadre_api.h"
#include "vekadapter.h"
#include "vekcodes.h"

namespace module6_vadre_mbx_test {

namespace {

// One VF's mailbox memory as both functions see it: the PF's 0x18000-0x1800F and the VF's 0x20-0x2F; writes
// of the control registers are kept in order; `corrupt_at` flips the N-th dword written to a window.
struct MailboxMemory {
    std::array<UINT32, 16> store{};
    std::vector<UINT32> pf_control, vf_control;
    std::map<UINT32, UINT32> other;
    UINT32 window_writes = 0, corrupt_at = 0;
};
MailboxMemory *g_memory = nullptr;
VEK_ADAPTER_STRUCTURE *g_pf = nullptr;

UINT32 *Slot(VEK_ADAPTER_HANDLE Handle, UINT32 reg) {
    if (Handle == g_pf && reg >= VADRE_PF_MBMEM && reg < VADRE_PF_MBMEM + 16) return &g_memory->store[reg - VADRE_PF_MBMEM];
    if (Handle != g_pf && reg >= 0x20 && reg < 0x30) return &g_memory->store[reg - 0x20];
    return nullptr;
}
VEK_STATUS Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER reg, UINT32 *value) {
    if (UINT32 *slot = Slot(Handle, reg)) {
        *value = *slot;
    } else {
        *value = g_memory->other[reg];
    }
    return VEK_SUCCESS;
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER reg, UINT32 value) {
    if (UINT32 *slot = Slot(Handle, reg)) {
        if (++g_memory->window_writes == g_memory->corrupt_at) value ^= 0x00010000;
        *slot = value;
    } else if (Handle == g_pf && reg == VADRE_PF_MBX) {
        g_memory->pf_control.push_back(value);
    } else if (Handle != g_pf && reg == VADRE_VF_MBX) {
        g_memory->vf_control.push_back(value);
    } else {
        g_memory->other[reg] = value;
    }
    return VEK_SUCCESS;
}

class VadreMbx : public ::testing::Test {
  protected:
    void SetUp() override {
        g_memory = &memory_;
        g_pf = &pf_adapter_;
        for (VEK_ADAPTER_STRUCTURE *adapter : {&pf_adapter_, &vf_adapter_}) {
            adapter->NdiFunctions.VekFuncReadMacRegister32 = Read;
            adapter->NdiFunctions.VekFuncWriteMacRegister32 = Write;
            auto free = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
            ASSERT_NE(free, std::end(Global_VekAdapters));
            *free = adapter;
        }
        pf_.back = &pf_adapter_;
        pf_.mac.type = vadre_mac_pf;
        vf_.back = &vf_adapter_;
        vf_.mac.type = vadre_mac_vf;
        ASSERT_EQ(vadre_pfvf_mbx_init(&pf_, &vf_info_.mbx, vadre_iov_msg_data_pf, 0), 0);
        ASSERT_EQ(vadre_pfvf_mbx_init(&vf_, &vf_.mbx, vadre_msg_data_vf, 0), 0);
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
            if (entry == &pf_adapter_ || entry == &vf_adapter_) entry = nullptr;
        }
        g_memory = nullptr;
        g_pf = nullptr;
    }

    vadre_mbx_info &Pf() { return vf_info_.mbx; }
    vadre_mbx_info &Vf() { return vf_.mbx; }
    // Both sides process in turn, `rounds` times each.
    void Alternate(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            Pf().ops.process(&pf_, &Pf());
            Vf().ops.process(&vf_, &Vf());
        }
    }
    void Connect() {
        ASSERT_EQ(Pf().ops.connect(&pf_, &Pf()), 0);
        ASSERT_EQ(Vf().ops.connect(&vf_, &Vf()), 0);
        Alternate(3);
        ASSERT_EQ(Pf().state, VADRE_STATE_OPEN);
        ASSERT_EQ(Vf().state, VADRE_STATE_OPEN);
    }
    // Sends the test message with `flags` from one side and runs both until the sender holds the answer.
    INT32 TestMessage(vadre_hw *hw, vadre_mbx_info &sender, UINT32 flags) {
        UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
        EXPECT_EQ(vadre_tlv_msg_test_create(msg, flags), 0);
        sender.test_result = 12345;
        EXPECT_EQ(sender.ops.enqueue_tx(hw, &sender, msg), 0);
        Alternate(20);
        return sender.test_result;
    }

    MailboxMemory memory_;
    VEK_ADAPTER_STRUCTURE pf_adapter_{}, vf_adapter_{};
    vadre_hw pf_{}, vf_{};
    vadre_vf_info vf_info_{};
};

TEST_F(VadreMbx, ConnectTestMessageBothWaysAndDisconnect) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_FALSE(memory_.pf_control.empty());
    EXPECT_EQ(memory_.pf_control.front(), 0x3Au);
    EXPECT_EQ(memory_.vf_control.front(), 0x3Au);
    EXPECT_EQ(memory_.pf_control[1], 0x18u);
    EXPECT_EQ(TestMessage(&vf_, Vf(), 0x2FFE), 0);
    EXPECT_EQ(TestMessage(&pf_, Pf(), 0x2FFE), 0);
    EXPECT_EQ(Vf().tx_messages, 2u);  // its test message and the answer to the PF's
    EXPECT_EQ(Pf().rx_messages, 2u);  // the VF's test message and the answer to the PF's
    EXPECT_EQ(Pf().rx_parse_err + Vf().rx_parse_err, 0u);
    // A damaged test value is answered with -9.
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    vadre_tlv_msg_test_create(msg, 1u << 5);
    msg[2] ^= 1;
    Vf().test_result = 0;
    ASSERT_EQ(Vf().ops.enqueue_tx(&vf_, &Vf(), msg), 0);
    Alternate(10);
    EXPECT_EQ(Vf().test_result, VADRE_ERR_INVALID_VALUE);

    Vf().ops.disconnect(&vf_, &Vf());
    Pf().ops.disconnect(&pf_, &Pf());
    EXPECT_EQ(Vf().state, VADRE_STATE_CLOSED);
    EXPECT_EQ(Pf().state, VADRE_STATE_CLOSED);
    EXPECT_NE(std::find(memory_.vf_control.begin(), memory_.vf_control.end(), 0x42u), memory_.vf_control.end());
}

TEST_F(VadreMbx, CorruptedDwordIsAnsweredWithCrcErrorAndTheLinkRecovers) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    memory_.corrupt_at = memory_.window_writes + 3;  // a data dword of the next transfer
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    vadre_tlv_msg_test_create(msg, 0x0FFE);
    ASSERT_EQ(Vf().ops.enqueue_tx(&vf_, &Vf(), msg), 0);
    EXPECT_EQ(Pf().ops.process(&pf_, &Pf()), VADRE_MBX_ERR_CRC);
    EXPECT_EQ(memory_.store[0] & 0xF, 0xEu);  // the PF's header: an error header
    EXPECT_EQ(memory_.store[0] >> 16, static_cast<UINT16>(VADRE_MBX_ERR_CRC));
    Alternate(10);
    EXPECT_EQ(Vf().tx_dropped, 1u);
    EXPECT_EQ(Pf().state, VADRE_STATE_OPEN);
    EXPECT_EQ(Vf().state, VADRE_STATE_OPEN);
    EXPECT_EQ(TestMessage(&vf_, Vf(), 0x2FFE), 0);
}

TEST_F(VadreMbx, FullFifoIsReportedAndCounted) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    vadre_tlv_msg_test_create(msg, 0x0FFE);  // 28 dwords: 18 fill the 512-dword FIFO
    Vf().timeout = 3;
    INT32 last = 0;
    int sent = 0;
    for (; sent < 40 && last == 0; ++sent) last = Vf().ops.enqueue_tx(&vf_, &Vf(), msg);
    EXPECT_EQ(last, VADRE_MBX_ERR_NO_SPACE);
    EXPECT_EQ(Vf().tx_busy, 1u);
    EXPECT_EQ(Vf().timeout, 0u);
    // Too large for the FIFO at all.
    std::vector<UINT32> huge(600, 0);
    huge[0] = 0x10000 | (0xFFFu << 20);
    EXPECT_EQ(Vf().ops.enqueue_tx(&vf_, &Vf(), huge.data()), VADRE_MBX_ERR_SIZE);
    EXPECT_EQ(Vf().tx_busy, 2u);
}

TEST(VadreMbxSetUp, RefusesWhatHasNoMailbox) {
    vadre_hw hw{};
    vadre_mbx_info mbx{};
    hw.mac.type = vadre_mac_pf;
    EXPECT_EQ(vadre_pfvf_mbx_init(&hw, &mbx, nullptr, 64), VADRE_MBX_ERR_NO_MBX);
    hw.mac.type = vadre_mac_unknown;
    EXPECT_EQ(vadre_pfvf_mbx_init(&hw, &mbx, nullptr, 0), VADRE_MBX_ERR_NO_MBX);
    const vadre_msg_data falling[] = {{2, nullptr, vadre_tlv_msg_error}, {1, nullptr, vadre_tlv_msg_error},
                                      {VADRE_TLV_TABLE_END, nullptr, vadre_tlv_msg_error}};
    hw.mac.type = vadre_mac_vf;
    EXPECT_EQ(vadre_pfvf_mbx_init(&hw, &mbx, falling, 0), VADRE_ERR_PARAM);
    EXPECT_EQ(vadre_mbx_validate_handlers(vadre_iov_msg_data_pf), 0);
}

}  // namespace
}  // namespace module6_vadre_mbx_test
