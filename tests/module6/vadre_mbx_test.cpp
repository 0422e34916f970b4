// The PF/VF mailbox of the switch-host-interface shared code: the PF side of VF 0's mailbox and the VF side, two
// instances of the state machine over one mailbox memory, driven by alternating `process`.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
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

// Window positions run over 1 ... 2 x mbmem_len - 2, skipping 0 and the mask: the PF/VF window of 8 registers
// and the switch manager's of 512 (positions past 511 included), forwards and backwards from a position or from
// the mailbox's read position, and the length from one position to another.
TEST(VadreMbxPositions, StepOverTheSkippedValues) {
    enum class Op { Add, Sub, HeadAdd, HeadSub, Length };
    const struct {
        UINT16 mbmem_len;
        Op op;
        UINT16 pos, n, expected;  // Length: from pos to n
    } cases[] = {
        {8, Op::Add, 14, 1, 1},        {8, Op::Sub, 1, 1, 14},         {8, Op::Length, 14, 1, 1},
        {8, Op::Add, 13, 3, 2},        {8, Op::Sub, 2, 3, 13},         {8, Op::Length, 13, 2, 3},
        {8, Op::Add, 5, 14, 5},        {8, Op::Length, 3, 3, 0},       {8, Op::HeadAdd, 12, 4, 2},
        {8, Op::HeadSub, 2, 4, 12},    {512, Op::Add, 511, 1, 512},    {512, Op::Add, 1022, 1, 1},
        {512, Op::Sub, 1, 1, 1022},    {512, Op::Sub, 512, 2, 510},    {512, Op::Length, 1020, 3, 5},
        {512, Op::Length, 500, 600, 100}, {512, Op::HeadAdd, 1020, 5, 3}, {512, Op::HeadSub, 3, 5, 1020},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mbmem_len) + ": " + std::to_string(static_cast<int>(c.op)) + " " +
                     std::to_string(c.pos) + " " + std::to_string(c.n));
        vadre_mbx_info mbx{};
        mbx.mbmem_len = c.mbmem_len;
        mbx.head = c.pos;
        UINT16 got = 0;
        switch (c.op) {
            case Op::Add: got = vadre_mbx_tail_add(&mbx, c.pos, c.n); break;
            case Op::Sub: got = vadre_mbx_tail_sub(&mbx, c.pos, c.n); break;
            case Op::HeadAdd: got = vadre_mbx_head_add(&mbx, c.n); break;
            case Op::HeadSub: got = vadre_mbx_head_sub(&mbx, c.n); break;
            case Op::Length: got = vadre_mbx_index_len(&mbx, c.pos, c.n); break;
        }
        EXPECT_EQ(got, c.expected);
    }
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
