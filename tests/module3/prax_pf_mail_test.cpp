// Mail between a 10 Gb PF and its VFs through the operations of the PF's adapter, with the test playing the VFs
// through the card's mailbox block: both ways for VFs in each of the pending registers' halves, each message taken
// once, and a receive with nothing pending timing out.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"

#include <string>
#include <vector>

#include "m402.h"
#include "mailbox.h"
#include "module3.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"

namespace module3_prax_pf_mail_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kVfControl = 0x2FC, kVfMemory = 0x200;

class PraxPfMail : public praxtest::PraxPair {
  protected:
    static sim::Mailbox &Vf() { return sim::m402_mailbox(kPort0); }
    static void VfPosts(unsigned Vf_, const std::vector<UINT32> &Words) {
        Vf().vf_write(Vf_, kVfControl, sim::Mailbox::VF_VFU);
        for (size_t i = 0; i < Words.size(); ++i) Vf().vf_write(Vf_, kVfMemory + 4 * static_cast<UINT32>(i), Words[i]);
        Vf().vf_write(Vf_, kVfControl, sim::Mailbox::VF_REQ);
    }
};

}  // namespace

// VFs 0, 17 and 40: the PF's mail reaches the VF's memory; the VF's mail is received by the PF once, and not as
// another VF's (VF 16 + k apart from VF k, acknowledgements apart from requests).
TEST_F(PraxPfMail, MailGoesBothWaysForVfsAcrossThePendingRegisters) {
    LoadPair("m402", "0x4A9C", "");
    VEK_ADAPTER_HANDLE pf = OpenFirst(0);
    ASSERT_NE(pf, nullptr);
    for (UINT16 vf : {0, 17, 40}) {
        SCOPED_TRACE(vf);
        VEK_VIRTUAL_MAIL_MSG out{};
        out.VfNumber = vf;
        out.MsgSize = 2;
        out.MsgData[0] = 0x100u + vf;
        out.MsgData[1] = 0xCAFE0000u | vf;
        ASSERT_EQ(VekSendVirtualMail(pf, &out), VEK_SUCCESS);
        EXPECT_EQ(Vf().word(vf, 0), 0x100u + vf);
        EXPECT_EQ(Vf().word(vf, 1), 0xCAFE0000u | vf);
        EXPECT_EQ(Vf().vf_read(vf, kVfControl), sim::Mailbox::VF_PFSTS);

        // The VF acknowledges and answers; VF 1 (VF 17's neighbour in the other half) acknowledges too.
        Vf().vf_write(vf, kVfControl, sim::Mailbox::VF_ACK);
        Vf().vf_write(1, kVfControl, sim::Mailbox::VF_ACK);
        VfPosts(vf, {0x200u + vf, 0xBEEF0000u | vf});
        VEK_VIRTUAL_MAIL_MSG in{};
        in.VfNumber = vf;
        in.MsgSize = 2;
        ASSERT_EQ(VekReceiveVirtualMail(pf, &in), VEK_SUCCESS);
        EXPECT_EQ(in.MsgData[0], 0x200u + vf);
        EXPECT_EQ(in.MsgData[1], 0xBEEF0000u | vf);
        EXPECT_EQ(Vf().vf_read(vf, kVfControl), sim::Mailbox::VF_PFACK);
    }
    // Each message was taken once: nothing is pending for VF 40 (nor for VF 16 or 33).
    for (UINT16 vf : {16, 33}) {
        VEK_VIRTUAL_MAIL_MSG none{};
        none.VfNumber = vf;
        none.MsgSize = 1;
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(VekReceiveVirtualMail(pf, &none), VEK_TIMEOUT_ERROR) << vf;
        const uint64_t waited_ms = (sim::now_ns() - before) / 1000000;
        EXPECT_GE(waited_ms, 4900u);
        EXPECT_LE(waited_ms, 5500u);
    }
    VEK_VIRTUAL_MAIL_MSG again{};
    again.VfNumber = 40;
    again.MsgSize = 1;
    EXPECT_EQ(VekReceiveVirtualMail(pf, &again), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

}  // namespace module3_prax_pf_mail_test
