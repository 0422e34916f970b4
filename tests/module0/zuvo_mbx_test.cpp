// The PF side of the gigabit PF/VF mailbox against the simulated quad-port adapter ("m144"), with the test playing
// the VF through the card's mailbox block: the table the family installs, the lock, plain reads and writes, the
// message, acknowledgement and reset checks, the size limits and the polls of the posted transfers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "m144.h"
#include "mailbox.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_mbx_test {

namespace {

constexpr const char *kPort0 = "0000:05:00.0";
constexpr u32 kVfControl = 0x0C40, kVfMemory = 0x0800;

class ZuvoMbx : public simcard::SimCardTest {
  protected:
    void Start(const std::string &faults = "") {
        WriteNvm(std::vector<uint16_t>(1024, 0xFFFF), "zuvo-mbx");
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D7F", "model": "m144",)"
            R"( "nvm": ")" + nvm_path_ + "\"" + (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 5, 0, 0), &adapter));
        hw_ = zuvo_hw{};
        hw_.back = adapter;
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.device_id = 0x2D7F;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 0), ZUVO_STATUS_SUCCESS);
        ASSERT_EQ(zuvo_init_mbx_params(&hw_), ZUVO_STATUS_SUCCESS);
    }

    u32 Reg(u32 offset) { return VekReadRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset); }
    void SetReg(u32 offset, u32 value) { VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset, value); }
    static sim::Mailbox &Vf() { return sim::m144_mailbox(kPort0); }
    // The VF posts `words` as its message: lock, fill, request.
    static void VfPosts(unsigned vf, const std::vector<u32> &words) {
        Vf().vf_write(vf, kVfControl, sim::Mailbox::VF_VFU);
        for (size_t i = 0; i < words.size(); ++i) Vf().vf_write(vf, kVfMemory + 4 * static_cast<u32>(i), words[i]);
        Vf().vf_write(vf, kVfControl, sim::Mailbox::VF_REQ);
    }

    zuvo_hw hw_{};
};

TEST_P(ZuvoMbx, TheFamilyInstallsThePfTable) {
    Start();
    EXPECT_EQ(hw_.mbx.ops.init_params, &zuvo_init_mbx_params_pf);
    EXPECT_EQ(hw_.mbx.ops.read, &zuvo_read_mbx_pf);
    EXPECT_EQ(hw_.mbx.ops.write, &zuvo_write_mbx_pf);
    EXPECT_EQ(hw_.mbx.ops.check_for_msg, &zuvo_check_for_msg_pf);
    EXPECT_EQ(hw_.mbx.ops.check_for_ack, &zuvo_check_for_ack_pf);
    EXPECT_EQ(hw_.mbx.ops.check_for_rst, &zuvo_check_for_rst_pf);
    EXPECT_EQ(hw_.mbx.size, 16);
    EXPECT_EQ(hw_.mbx.timeout, 0u);

    // Types outside the virtualising controllers keep the empty table.
    for (zuvo_mac_type type : {zuvo_m111, zuvo_m115, zuvo_m120}) {
        zuvo_hw other{};
        other.mac.type = type;
        zuvo_init_mbx_ops_generic(&other);
        const zuvo_mbx_operations before = other.mbx.ops;
        EXPECT_EQ(zuvo_init_mbx_params_pf(&other), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(other.mbx.ops.read, before.read) << type;
        EXPECT_EQ(other.mbx.size, 0) << type;
    }
}

TEST_P(ZuvoMbx, PfWriteReachesTheVfAndItsAcknowledgementComesBack) {
    Start();
    u32 msg[3] = {0x00000101, 0xCAFEF00D, 0x12345678};
    ASSERT_EQ(zuvo_write_mbx(&hw_, msg, 3, 5), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Vf().word(5, 0), 0x00000101u);
    EXPECT_EQ(Vf().word(5, 2), 0x12345678u);
    // The VF sees the PF's message once (read to clear); the buffer is free again.
    EXPECT_EQ(Vf().vf_read(5, kVfControl), sim::Mailbox::VF_PFSTS);
    EXPECT_EQ(Vf().vf_read(5, kVfControl), 0u);
    EXPECT_EQ(Reg(0x0C14), 0u);
    EXPECT_EQ(hw_.mbx.stats.msgs_tx, 1u);

    EXPECT_EQ(zuvo_check_for_ack(&hw_, 5), ZUVO_STATUS_MAILBOX_ERROR);
    Vf().vf_write(5, kVfControl, sim::Mailbox::VF_ACK);
    EXPECT_EQ(Reg(0x0C80), 0x00200000u);
    EXPECT_EQ(zuvo_check_for_ack(&hw_, 5), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0C80), 0u);  // the check cleared its bit
    EXPECT_EQ(hw_.mbx.stats.acks, 1u);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_P(ZuvoMbx, PfReadTakesTheVfMessageAndAcknowledgesIt) {
    Start();
    VfPosts(2, {0x00000002, 0x44332211, 0x00006655});
    EXPECT_EQ(zuvo_check_for_msg(&hw_, 1), ZUVO_STATUS_MAILBOX_ERROR);  // another VF's bit
    ASSERT_EQ(zuvo_check_for_msg(&hw_, 2), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.mbx.stats.reqs, 1u);
    u32 msg[16] = {};
    // A read asks for at most the mailbox's 16 words.
    ASSERT_EQ(zuvo_read_mbx(&hw_, msg, 17, 2), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(msg[0], 0x00000002u);
    EXPECT_EQ(msg[1], 0x44332211u);
    EXPECT_EQ(msg[2], 0x00006655u);
    EXPECT_EQ(Vf().vf_read(2, kVfControl), sim::Mailbox::VF_PFACK);
    EXPECT_EQ(hw_.mbx.stats.msgs_rx, 1u);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_P(ZuvoMbx, AWriteTooLongOrABufferTheVfHoldsIsRefused) {
    Start();
    u32 msg[17] = {0xDEAD0001};
    EXPECT_EQ(zuvo_write_mbx(&hw_, msg, 17, 0), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_EQ(Vf().word(0, 0), 0u);

    // The VF holds VF 3's buffer: 11 tries of 1 ms, nothing written.
    Vf().vf_write(3, kVfControl, sim::Mailbox::VF_VFU);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(zuvo_write_mbx(&hw_, msg, 1, 3), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_GE(sim::now_ns() - before, 11'000'000u);
    EXPECT_LT(sim::now_ns() - before, 12'000'000u);
    EXPECT_EQ(Vf().word(3, 0), 0u);
    EXPECT_EQ(hw_.mbx.stats.msgs_tx, 0u);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_P(ZuvoMbx, ALockNeverGrantedFailsAfterElevenTries) {
    Start(R"("mbx_lock_never": true)");
    u32 msg[16] = {};
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(zuvo_read_mbx(&hw_, msg, 16, 0), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_GE(sim::now_ns() - before, 11'000'000u);
    EXPECT_EQ(hw_.mbx.stats.msgs_rx, 0u);
    EXPECT_EQ(Vf().vf_read(0, kVfControl), 0u);  // no acknowledgement went out
}

TEST_P(ZuvoMbx, ResetIndicationIsSeenOnceAndCleared) {
    Start();
    EXPECT_EQ(zuvo_check_for_rst(&hw_, 4), ZUVO_STATUS_MAILBOX_ERROR);
    Vf().vf_reset(4);
    EXPECT_EQ(Reg(0x0C88), 0x10u);
    EXPECT_EQ(zuvo_check_for_rst(&hw_, 4), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(0x0C88), 0u);
    EXPECT_EQ(zuvo_check_for_rst(&hw_, 4), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_EQ(hw_.mbx.stats.rsts, 1u);
}

TEST_P(ZuvoMbx, PostedTransfersFollowTheirPollBudget) {
    Start();
    u32 msg[2] = {0x00000007, 0};
    // The PF's timeout is 0: posted transfers fail at once, touching nothing.
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(zuvo_read_posted_mbx(&hw_, msg, 2, 0), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_EQ(zuvo_write_posted_mbx(&hw_, msg, 2, 0), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_EQ(sim::now_ns(), before);
    EXPECT_EQ(Vf().word(0, 0), 0u);

    // Armed with 5 polls of 100 us: no message makes 5 checks and 4 waits, then disarms.
    hw_.mbx.timeout = 5;
    hw_.mbx.usec_delay = 100;
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(zuvo_poll_for_msg(&hw_, 0), ZUVO_STATUS_MAILBOX_ERROR);
    EXPECT_EQ(sim::now_ns() - start, 400'000u);
    EXPECT_EQ(hw_.mbx.timeout, 0u);

    // Armed again, a message waiting: the posted read takes it at once.
    hw_.mbx.timeout = 5;
    VfPosts(1, {0x00000003, 0x99});
    u32 got[2] = {};
    EXPECT_EQ(zuvo_read_posted_mbx(&hw_, got, 2, 1), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(got[1], 0x99u);
    EXPECT_EQ(hw_.mbx.timeout, 5u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ZuvoMbx, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_mbx_test
