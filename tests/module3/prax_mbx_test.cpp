// The PF side of the 10 Gb PF/VF mailbox against the simulated second- and third-generation cards ("m402",
// "m403"), with the test playing the VFs through the card's mailbox block: the operation table, sends and reads of
// VFs across the pending registers, the size limits and refused mailbox ids, the posted transfers and their waits,
// and the function-level-reset test of each generation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "m402.h"
#include "mailbox.h"
#include "prax_api.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekos.h"

namespace module3_prax_mbx_test {

namespace {

constexpr const char *kPort0 = "0000:07:00.0";
constexpr u32 kVfControl = 0x2FC, kVfMemory = 0x200;

using simcard::Mode;
using simcard::ModeName;

struct Card {
    const char *model;
    u16 device;
    prax_mac_type type;
};
constexpr Card kCards[] = {{"m402", PRAX_DEV_ID_M402_KX4, prax_mac_m402EB}, {"m403", 0x4AC0, prax_mac_M403}};

class PraxMbx : public simcard::SimCardTest {
  protected:
    void Start(const Card &card, const std::string &faults = "") {
        card_ = card;
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", card.device);
        std::string storage;
        if (card.type == prax_mac_m402EB) {
            WriteNvm(std::vector<u16>(2048, 0xFFFF), "prax-mbx");
            storage = R"("nvm": ")" + nvm_path_ + "\"";
        } else {
            WriteNvm(std::vector<u16>(0x10000, 0xFFFF), "prax-mbx");
            storage = R"("revision": "0x01", "flash": {"chip": "family128k", "image": ")" + nvm_path_ + "\"}";
        }
        ASSERT_NO_FATAL_FAILURE(LoadInMode(std::string(R"({"functions": [{"location": ")") + kPort0 +
                                     R"(", "vendor": "0xC41A", "device": ")" + id + R"(", "model": ")" + card.model +
                                     "\", " + storage + R"(, "bars": [{"type": "mem32", "size": "0x40000"}])" +
                                     (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 7, 0, 0), &adapter));
        std::memset(static_cast<void *>(&hw_), 0, sizeof hw_);
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.back = adapter;
        hw_.device_id = card.device;
        hw_.vendor_id = PRAX_VENDOR_ID;
        hw_.mac.type = card.type;
        prax_init_mbx_params_pf(&hw_);
    }

    u32 Reg(u32 offset) { return VekReadRegister32(static_cast<UINT8 *>(hw_.hw_addr) + offset); }
    static sim::Mailbox &Vf() { return sim::m402_mailbox(kPort0); }
    // The VF posts `words` as its message: lock, fill, request.
    static void VfPosts(unsigned vf, const std::vector<u32> &words) {
        Vf().vf_write(vf, kVfControl, sim::Mailbox::VF_VFU);
        for (size_t i = 0; i < words.size(); ++i) Vf().vf_write(vf, kVfMemory + 4 * static_cast<u32>(i), words[i]);
        Vf().vf_write(vf, kVfControl, sim::Mailbox::VF_REQ);
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }

    prax_hw hw_{};
    Card card_{};
};



TEST_P(PraxMbx, TheVirtualisingGenerationsGetThePfTableAndOthersKeepTheirs) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        EXPECT_EQ(hw_.mbx.ops.read, &prax_read_mbx_pf);
        EXPECT_EQ(hw_.mbx.ops.write, &prax_write_mbx_pf);
        EXPECT_EQ(hw_.mbx.ops.check_for_msg, &prax_check_for_msg_pf);
        EXPECT_EQ(hw_.mbx.ops.check_for_ack, &prax_check_for_ack_pf);
        EXPECT_EQ(hw_.mbx.ops.check_for_rst, &prax_check_for_rst_pf);
        EXPECT_EQ(hw_.mbx.ops.read_posted, &prax_read_posted_mbx);
        EXPECT_EQ(hw_.mbx.ops.write_posted, &prax_write_posted_mbx);
        EXPECT_EQ(hw_.mbx.size, 16);
        EXPECT_EQ(hw_.mbx.timeout, 0u);
        EXPECT_EQ(hw_.mbx.usec_delay, 0u);

        // The first generation and the VF types keep what they had.
        for (prax_mac_type type : {prax_mac_m401EB, prax_mac_m402_vf, prax_mac_unknown}) {
            prax_hw other{};
            other.mac.type = type;
            other.mbx.usec_delay = 7;
            prax_init_mbx_params_pf(&other);
            EXPECT_EQ(other.mbx.ops.read, nullptr) << type;
            EXPECT_EQ(other.mbx.size, 0) << type;
            EXPECT_EQ(other.mbx.usec_delay, 7u) << type;
        }
        // The VF set-up: 500 us between checks, posted operations off until a caller sets a timeout.
        prax_hw vf{};
        prax_init_mbx_params_vf(&vf);
        EXPECT_EQ(vf.mbx.ops.read, &prax_read_mbx_vf);
        EXPECT_EQ(vf.mbx.ops.write, &prax_write_mbx_vf);
        EXPECT_EQ(vf.mbx.ops.check_for_rst, &prax_check_for_rst_vf);
        EXPECT_EQ(vf.mbx.usec_delay, 500u);
        EXPECT_EQ(vf.mbx.timeout, 0u);
        EXPECT_EQ(vf.mbx.size, 16);
        TearDown();
    }
}

// VF 20 is the fifth of the second pending register (0x714: request bit 4, acknowledgement bit 20).
TEST_P(PraxMbx, ASendClearsTheVfsStaleBitsAndReachesItsMemoryOnly) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        VfPosts(20, {0x11});
        Vf().vf_write(20, kVfControl, sim::Mailbox::VF_ACK);
        VfPosts(21, {0x22});
        ASSERT_EQ(Reg(0x714), 0x00100030u);
        u32 msg[3] = {0x00000101, 0xCAFEF00D, 0x12345678};
        ASSERT_EQ(prax_write_mbx(&hw_, msg, 3, 20), PRAX_SUCCESS);
        EXPECT_EQ(Reg(0x714), 0x00000020u);  // VF 21's request stays
        EXPECT_EQ(Reg(0x710), 0u);
        EXPECT_EQ(Vf().word(20, 0), 0x00000101u);
        EXPECT_EQ(Vf().word(20, 2), 0x12345678u);
        EXPECT_EQ(Vf().word(21, 0), 0x22u);
        EXPECT_EQ(Vf().word(19, 0), 0u);
        // The VF sees the PF's message once (read to clear); the PF gave its lock back with the post.
        EXPECT_EQ(Vf().vf_read(20, kVfControl), sim::Mailbox::VF_PFSTS);
        EXPECT_EQ(Vf().vf_read(20, kVfControl), 0u);
        EXPECT_EQ(Reg(0x4B00 + 4 * 20), 0u);
        EXPECT_EQ(hw_.mbx.stats.msgs_tx, 1u);

        EXPECT_EQ(prax_check_for_ack(&hw_, 20), PRAX_FAIL_MAILBOX);
        Vf().vf_write(20, kVfControl, sim::Mailbox::VF_ACK);
        ASSERT_EQ(prax_check_for_ack(&hw_, 20), PRAX_SUCCESS);
        EXPECT_EQ(Reg(0x714), 0x00000020u);  // the check cleared its own bit only
        EXPECT_EQ(hw_.mbx.stats.acks, 2u);  // the stale one the send consumed counts too
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

TEST_P(PraxMbx, AReadTakesAtMostOneMemoryEvenWhenPosted) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        VfPosts(40, {0x00000002, 0x44332211, 0x00006655});
        VfPosts(41, {0xBAD00041});  // the memory right after VF 40's
        EXPECT_EQ(prax_check_for_msg(&hw_, 39), PRAX_FAIL_MAILBOX);
        ASSERT_EQ(prax_check_for_msg(&hw_, 40), PRAX_SUCCESS);
        EXPECT_EQ(hw_.mbx.stats.reqs, 1u);
        u32 msg[17];
        std::fill(std::begin(msg), std::end(msg), 0x5A5A5A5Au);
        ASSERT_EQ(prax_read_mbx(&hw_, msg, 17, 40), PRAX_SUCCESS);
        EXPECT_EQ(msg[0], 0x00000002u);
        EXPECT_EQ(msg[2], 0x00006655u);
        EXPECT_EQ(msg[16], 0x5A5A5A5Au);
        EXPECT_EQ(Vf().vf_read(40, kVfControl), sim::Mailbox::VF_PFACK);
        EXPECT_EQ(hw_.mbx.stats.msgs_rx, 1u);

        // The posted read limits the size too: word 16 would be VF 41's word 0.
        VfPosts(40, {0x00000003});
        hw_.mbx.timeout = 1;
        std::fill(std::begin(msg), std::end(msg), 0x5A5A5A5Au);
        ASSERT_EQ(prax_read_posted_mbx(&hw_, msg, 17, 40), PRAX_SUCCESS);
        EXPECT_EQ(msg[0], 0x00000003u);
        EXPECT_EQ(msg[16], 0x5A5A5A5Au);
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x13000 + 0x40 * 41), 0u);
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

TEST_P(PraxMbx, RefusalsTouchNothing) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        u32 msg[17] = {0xDEAD0001};
        // 17 words.
        EXPECT_EQ(prax_write_mbx(&hw_, msg, 17, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(Vf().word(0, 0), 0u);
        // Mailbox ids past VF 63 reach no register (0x4B00 + 4 x 64 is no mailbox's).
        for (u16 id : {u16{64}, u16{200}, u16{0xFFFF}}) {
            EXPECT_EQ(prax_write_mbx(&hw_, msg, 1, id), PRAX_FAIL_MAILBOX) << id;
            EXPECT_EQ(prax_read_mbx(&hw_, msg, 1, id), PRAX_FAIL_MAILBOX) << id;
            EXPECT_EQ(prax_check_for_msg(&hw_, id), PRAX_FAIL_MAILBOX) << id;
            EXPECT_EQ(prax_check_for_ack(&hw_, id), PRAX_FAIL_MAILBOX) << id;
            EXPECT_EQ(prax_check_for_rst(&hw_, id), PRAX_FAIL_MAILBOX) << id;
        }
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x4B00 + 4 * 64), 0u);
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x710 + 4 * 4), 0u);
        // VF 63 is the last one served.
        EXPECT_EQ(prax_write_mbx(&hw_, msg, 1, 63), PRAX_SUCCESS);
        EXPECT_EQ(Vf().word(63, 0), 0xDEAD0001u);

        // The VF holds VF 3's memory: the PF's lock is refused, nothing written.
        Vf().vf_write(3, kVfControl, sim::Mailbox::VF_VFU);
        EXPECT_EQ(prax_write_mbx(&hw_, msg, 1, 3), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(Vf().word(3, 0), 0u);
        EXPECT_EQ(prax_read_mbx(&hw_, msg, 1, 3), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(hw_.mbx.stats.msgs_rx, 0u);

        // Empty operations: a send through an empty write slot is a failure, not a silent drop.
        prax_hw empty{};
        empty.mbx.size = 16;
        empty.mbx.timeout = 5;
        EXPECT_EQ(prax_write_mbx(&empty, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_read_mbx(&empty, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_check_for_msg(&empty, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_check_for_ack(&empty, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_check_for_rst(&empty, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_write_posted_mbx(&empty, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_read_posted_mbx(&empty, msg, 1, 0), PRAX_FAIL_MAILBOX);
        // Waits without a test succeed at once; without a timeout they fail.
        EXPECT_EQ(prax_poll_for_msg(&empty, 0), PRAX_SUCCESS);
        empty.mbx.timeout = 0;
        EXPECT_EQ(prax_poll_for_ack(&empty, 0), PRAX_FAIL_MAILBOX);
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

TEST_P(PraxMbx, PostedTransfersWaitTheirChecksAndNoMore) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        u32 msg[16] = {0x00000004, 0x1234};
        // Timeout 0: the posted send writes nothing.
        EXPECT_EQ(prax_write_posted_mbx(&hw_, msg, 2, 9), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(Vf().word(9, 0), 0u);

        // Timeout 3, 1 ms apart, no acknowledgement: three checks, two waits.
        hw_.mbx.timeout = 3;
        hw_.mbx.usec_delay = 1000;
        const uint64_t reads_before = sim::m402_read_count(kPort0, 0x710);
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(prax_write_posted_mbx(&hw_, msg, 2, 9), PRAX_FAIL_MAILBOX);
        const uint64_t elapsed = sim::now_ns() - before;
        EXPECT_GE(elapsed, 2'000'000u);
        EXPECT_LT(elapsed, 3'000'000u);
        // The send's two stale-bit checks, then the three of the wait.
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x710) - reads_before, 5u);
        EXPECT_EQ(Vf().word(9, 0), 0x00000004u);  // sent, never acknowledged

        // Acknowledged on time: the posted send succeeds.
        Vf().vf_write(9, kVfControl, sim::Mailbox::VF_ACK);
        EXPECT_EQ(prax_poll_for_ack(&hw_, 9), PRAX_SUCCESS);
        // A message that arrives: the posted read takes it.
        EXPECT_EQ(prax_read_posted_mbx(&hw_, msg, 16, 9), PRAX_FAIL_MAILBOX);
        VfPosts(9, {0x00000005, 0x77});
        ASSERT_EQ(prax_read_posted_mbx(&hw_, msg, 2, 9), PRAX_SUCCESS);
        EXPECT_EQ(msg[0], 0x00000005u);
        EXPECT_EQ(msg[1], 0x77u);
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

// The second generation reads VF resets at 0x600 (VFs 0-31) or 0x1C0 (32-63), the later ones at 0x700/0x704;
// all clear through 0x700/0x704.
TEST_P(PraxMbx, TheResetTestReadsTheGenerationsRegisterAndClearsItsBit) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card));
        const bool second = card_.type == prax_mac_m402EB;
        struct Case {
            u16 vf;
            u32 read, clear, bit;
        };
        const Case cases[] = {{3, second ? 0x600u : 0x700u, 0x700, 1u << 3},
                              {40, second ? 0x1C0u : 0x704u, 0x704, 1u << 8}};
        for (const Case &c : cases) {
            EXPECT_EQ(prax_check_for_rst(&hw_, c.vf), PRAX_FAIL_MAILBOX) << c.vf;
            Vf().vf_reset(c.vf);
            Vf().vf_reset(c.vf == 3 ? 4 : 41);  // a neighbour's bit stays
            const uint64_t reads = sim::m402_read_count(kPort0, c.read);
            ASSERT_EQ(prax_check_for_rst(&hw_, c.vf), PRAX_SUCCESS) << c.vf;
            EXPECT_EQ(sim::m402_read_count(kPort0, c.read) - reads, 1u) << c.vf;
            EXPECT_EQ(Reg(c.clear), c.bit << 1) << c.vf;
        }
        EXPECT_EQ(hw_.mbx.stats.rsts, 2u);
        // Types without VF resets.
        hw_.mac.type = prax_mac_m401EB;
        Vf().vf_reset(5);
        EXPECT_EQ(prax_check_for_rst(&hw_, 5), PRAX_FAIL_MAILBOX);
        TearDown();
    }
}

TEST_P(PraxMbx, ALockNeverGrantedFailsTheTransfer) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(Start(card, R"("mbx_lock_never": true)"));
        u32 msg[16] = {};
        EXPECT_EQ(prax_read_mbx(&hw_, msg, 16, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_write_mbx(&hw_, msg, 16, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(hw_.mbx.stats.msgs_rx + hw_.mbx.stats.msgs_tx, 0u);
        EXPECT_EQ(Vf().vf_read(0, kVfControl), 0u);  // nothing went out
        TearDown();
    }
}

// ---- The VF side, reached through the PF's window as a VF adapter reaches it ---------------------------------

// The VF index the stand-in VF adapter translates for.
unsigned g_vf = 0;
VEK_STATUS ReadVf(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    return simcard::ReadMac(Handle, prax_virt_get_mac_register_offset(Offset, g_vf), Value);
}
VEK_STATUS WriteVf(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return simcard::WriteMac(Handle, prax_virt_get_mac_register_offset(Offset, g_vf), Value);
}

class PraxVfMbx : public PraxMbx {
  protected:
    void StartVf(const Card &card, unsigned vf) {
        ASSERT_NO_FATAL_FAILURE(Start(card));
        g_vf = vf;
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 7, 16 + 2 * vf, 0), &adapter));
        adapter->NdiFunctions.VekFuncReadMacRegister32 = ReadVf;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = WriteVf;
        std::memset(static_cast<void *>(&vf_), 0, sizeof vf_);
        vf_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        vf_.back = adapter;
        vf_.mac.type = card.type == prax_mac_m402EB ? prax_mac_m402_vf : prax_mac_M403_vf;
        prax_init_mbx_params_vf(&vf_);
    }
    prax_hw vf_{};
};

TEST(PraxVfRegisters, EachVfRegisterHasItsPlaceInThePfWindow) {
    struct Case {
        u32 offset, vf, expected;
    };
    const Case cases[] = {
        {0x0000, 5, 0x0314},   {0x0008, 9, 0x0008},   {0x0010, 3, 0x42A4},   {0x0100, 2, 0x0B08},
        {0x0114, 1, 0x4D04},   {0x0140, 63, 0x4EFC},  {0x0200, 0, 0x13000},  {0x020C, 2, 0x1308C},
        {0x023C, 1, 0x1307C},  {0x02FC, 3, 0x4C0C},   {0x0300, 4, 0xEA10},   {0x1024, 1, 0xD060},
        {0x1034, 0, 0xD01C},   {0x2020, 2, 0x8410},   {0x2024, 2, 0x8414},   {0x3190, 7, 0x3190},
        // Queues: VF f's queue k is the PF's 4f + k; receive queues from 64 on sit at 0xC000. The PF's 128 queues
        // end with VF 31's: the later VFs' queue registers have no place.
        {0x1028, 16, 0xD028},  {0x1000, 15, 0x1F00},  {0x1068, 1, 0x1168},   {0x10D4, 2, 0x12D4},
        {0x2028, 3, 0x6328},   {0x20FC, 31, 0x7FFC},  {0x2014, 0, 0x2014},   {0x1100, 0, 0x1100},
        {0x10E8, 31, 0xDFE8},  {0x20FC, 63, PRAX_VF_NO_REGISTER}, {0x1028, 32, PRAX_VF_NO_REGISTER},
        {0x0240, 1, 0x0240},   {0x5818, 6, 0x5818},
    };
    for (const Case &c : cases)
        EXPECT_EQ(prax_virt_get_mac_register_offset(c.offset, c.vf), c.expected) << std::hex << c.offset << " " << c.vf;
}

TEST_P(PraxVfMbx, MailGoesBothWaysThroughTheVfsOwnRegisters) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(StartVf(card, 3));
        u32 words[17];
        for (u32 i = 0; i < 17; ++i) words[i] = 0xA0000000u + i;
        EXPECT_EQ(prax_write_mbx(&vf_, words, 17, 0), PRAX_FAIL_MAILBOX);
        ASSERT_EQ(prax_write_mbx(&vf_, words, 16, 0), PRAX_SUCCESS);
        EXPECT_EQ(Vf().word(3, 15), 0xA000000Fu);
        EXPECT_EQ(Vf().word(4, 0), 0u);
        EXPECT_EQ(vf_.mbx.stats.msgs_tx, 1u);
        EXPECT_GT(sim::m402_read_count(kPort0, 0x4C0C), 0u);  // VF 3's control, as the PF's window shows it

        ASSERT_EQ(prax_check_for_msg(&hw_, 3), PRAX_SUCCESS);
        u32 got[17] = {};
        got[16] = 0x5A5A5A5A;
        ASSERT_EQ(prax_read_mbx(&hw_, got, 17, 3), PRAX_SUCCESS);
        EXPECT_EQ(got[0], 0xA0000000u);
        EXPECT_EQ(got[15], 0xA000000Fu);
        EXPECT_EQ(got[16], 0x5A5A5A5Au);
        ASSERT_EQ(prax_check_for_ack(&vf_, 0), PRAX_SUCCESS);
        EXPECT_EQ(prax_check_for_ack(&vf_, 0), PRAX_FAIL_MAILBOX);  // consumed

        u32 back[2] = {0x80000003, 0x1234};
        ASSERT_EQ(prax_write_mbx(&hw_, back, 2, 3), PRAX_SUCCESS);
        // A message seen once stays until it is consumed, though the register clears when read.
        EXPECT_EQ(prax_read_v2p_mailbox(&vf_) & 0x10, 0x10u);
        EXPECT_EQ(Reg(0x4C0C) & 0x10, 0u);
        ASSERT_EQ(prax_check_for_msg(&vf_, 0), PRAX_SUCCESS);
        EXPECT_EQ(prax_check_for_msg(&vf_, 0), PRAX_FAIL_MAILBOX);
        got[16] = 0x5A5A5A5A;
        ASSERT_EQ(prax_read_mbx(&vf_, got, 17, 0), PRAX_SUCCESS);
        EXPECT_EQ(got[0], 0x80000003u);
        EXPECT_EQ(got[1], 0x1234u);
        EXPECT_EQ(got[16], 0x5A5A5A5Au);
        EXPECT_EQ(vf_.mbx.stats.msgs_rx, 1u);
        EXPECT_EQ(vf_.mbx.stats.reqs, 1u);
        ASSERT_EQ(prax_check_for_ack(&hw_, 3), PRAX_SUCCESS);
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

TEST_P(PraxVfMbx, TheVfWaitsItsChecksAndSeesResetsAndThePfsLock) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.model);
        ASSERT_NO_FATAL_FAILURE(StartVf(card, 5));
        u32 msg[16] = {1};
        // Posted operations are off until a timeout is set.
        EXPECT_EQ(prax_write_posted_mbx(&vf_, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(Vf().word(5, 0), 0u);
        // Timeout 3 with the VF's 500 us: three checks, two waits, then the posted read gives up.
        vf_.mbx.timeout = 3;
        const uint64_t reads = sim::m402_read_count(kPort0, 0x4C14);
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(prax_read_posted_mbx(&vf_, msg, 16, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x4C14) - reads, 3u);
        EXPECT_GE(sim::now_ns() - before, 1'000'000u);
        EXPECT_LT(sim::now_ns() - before, 1'500'000u);

        // A function reset: the VF sees the indication once.
        Vf().vf_reset(5);
        EXPECT_EQ(prax_check_for_rst(&vf_, 0), PRAX_SUCCESS);
        EXPECT_EQ(vf_.mbx.stats.rsts, 1u);
        EXPECT_EQ(prax_check_for_rst(&vf_, 0), PRAX_FAIL_MAILBOX);

        // While the PF holds the lock the VF neither sends nor reads.
        VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + 0x4B00 + 4 * 5, 0x8);
        EXPECT_EQ(prax_write_mbx(&vf_, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(prax_read_mbx(&vf_, msg, 1, 0), PRAX_FAIL_MAILBOX);
        EXPECT_EQ(vf_.mbx.stats.msgs_tx + vf_.mbx.stats.msgs_rx, 0u);
        EXPECT_TRUE(Problems().empty());
        TearDown();
    }
}

// A write to a buffer neither side holds is what the log rule catches.
TEST_P(PraxVfMbx, TheLogCatchesABufferWrittenWithoutTheLock) {
    ASSERT_NO_FATAL_FAILURE(StartVf(kCards[0], 2));
    EXPECT_TRUE(Problems().empty());
    VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + 0x13000 + 0x40 * 2 + 8, 0x1234);
    const std::vector<std::string> problems = Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "violation mailbox of vf 2 written without the writer's lock");
}

// ---- The VF's MAC operations against a PF driver the test plays -----------------------------------------------

class PraxVfMac : public PraxVfMbx {
  protected:
    // A VF adapter's shared code (the second generation's VF id) on VF 3, the test answering its messages:
    // each request is kept, and `answer` (when it gives words) is posted back as the PF driver's reply.
    void StartMac() {
        ASSERT_NO_FATAL_FAILURE(StartVf(kCards[0], 3));
        vf_.device_id = 0x4AB0;
        vf_.vendor_id = PRAX_VENDOR_ID;
        ASSERT_EQ(prax_init_shared_code(&vf_), PRAX_SUCCESS);
        ASSERT_EQ(vf_.mac.type, prax_mac_m402_vf);
        vf_.mbx.ops.init_params(&vf_);
        signal_set_ = true;
        Vf().on_vf_signal = [this](unsigned vf, bool acknowledged) {
            if (acknowledged) return;
            std::vector<u32> request;
            for (unsigned i = 0; i < sim::Mailbox::WORDS; ++i) request.push_back(Vf().word(vf, i));
            requests_.push_back(request);
            const std::vector<u32> words = answer ? answer(request) : std::vector<u32>{};
            if (!words.empty()) Vf().peer_reply(vf, words, true);
        };
    }
    void TearDown() override {
        if (signal_set_) Vf().on_vf_signal = nullptr;
        signal_set_ = false;
        PraxVfMbx::TearDown();
    }
    std::function<std::vector<u32>(const std::vector<u32> &)> answer;
    std::vector<std::vector<u32>> requests_;
    bool signal_set_ = false;
};

TEST_P(PraxVfMac, TheOperationsAreTheVfsAndTheResetTakesTheAddressFromThePf) {
    ASSERT_NO_FATAL_FAILURE(StartMac());
    EXPECT_EQ(vf_.mac.ops.reset_hw, &prax_reset_hw_vf);
    EXPECT_EQ(vf_.mac.ops.check_link, &prax_check_mac_link_vf);
    EXPECT_EQ(vf_.mac.ops.update_mc_addr_list, &prax_update_mc_addr_list_vf);
    EXPECT_EQ(vf_.mac.ops.get_media_type, nullptr);
    EXPECT_EQ(vf_.mbx.ops.init_params, &prax_init_mbx_params_vf);
    EXPECT_EQ(vf_.mac.max_tx_queues, 1u);
    EXPECT_TRUE(vf_.mac.is_fpga);

    answer = [](const std::vector<u32> &) { return std::vector<u32>{0x80000001, 0x9E1B0002, 0x0000A352, 2}; };
    for (u32 q : {12u, 15u, 16u})  // VF 3's first and last queue, and the PF's queue 16
        VekWriteRegister32(static_cast<UINT8 *>(hw_.hw_addr) + 0x1028 + 0x40 * q, 0x02000000);
    ASSERT_EQ(prax_reset_hw(&vf_), PRAX_SUCCESS);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0][0], 1u);
    const u8 expected[6] = {0x02, 0x00, 0x1B, 0x9E, 0x52, 0xA3};
    EXPECT_EQ(std::memcmp(vf_.mac.perm_addr, expected, 6), 0);
    EXPECT_EQ(vf_.mac.mc_filter_type, 2);
    EXPECT_EQ(vf_.mbx.timeout, 2000u);
    // The reset cleared VF 3's four queue sets (PF queues 12-15) and left the PF's queue 16 alone.
    EXPECT_EQ(Reg(0x1028 + 0x40 * 12), 0u);
    EXPECT_EQ(Reg(0x1028 + 0x40 * 15), 0u);
    EXPECT_EQ(Reg(0x1028 + 0x40 * 16), 0x02000000u);
    u8 mac[6] = {};
    ASSERT_EQ(prax_init_hw(&vf_), PRAX_SUCCESS);
    ASSERT_EQ(prax_get_mac_addr(&vf_, mac), PRAX_SUCCESS);
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    EXPECT_FALSE(vf_.adapter_stopped);
    EXPECT_TRUE(Problems().empty());

    // Refused: the address stays, the filter type is taken; anything else is a bad address.
    answer = [](const std::vector<u32> &) { return std::vector<u32>{0x40000001, 0, 0, 1}; };
    ASSERT_EQ(prax_reset_hw(&vf_), PRAX_SUCCESS);
    EXPECT_EQ(std::memcmp(vf_.mac.perm_addr, expected, 6), 0);
    EXPECT_EQ(vf_.mac.mc_filter_type, 1);
    answer = [](const std::vector<u32> &) { return std::vector<u32>{0x80000002, 0, 0, 3}; };
    EXPECT_EQ(prax_reset_hw(&vf_), PRAX_FAIL_BAD_MAC_ADDRESS);
    EXPECT_EQ(vf_.mac.mc_filter_type, 1);
    // A silent PF: the posted transfers time out after their 2000 checks.
    answer = nullptr;
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(prax_reset_hw(&vf_), PRAX_FAIL_MAILBOX);
    EXPECT_GE(sim::now_ns() - before, 1'000'000'000u);
    // A reset indication that never clears.
    Vf().reset_stuck = true;
    Vf().vf_reset(3);
    EXPECT_EQ(prax_reset_hw(&vf_), PRAX_FAIL_RESET);
}

TEST_P(PraxVfMac, EachMessageCarriesItsWordsAndTheAnswersDecide) {
    ASSERT_NO_FATAL_FAILURE(StartMac());
    vf_.mbx.timeout = 10;
    struct Case {
        const char *what;
        u32 reply;
        s32 expected;
    };
    u8 address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(vf_.mac.perm_addr, "\x02\xAA\xBB\xCC\xDD\xEE", 6);

    for (const Case &c : {Case{"mac", 0x80000002, PRAX_SUCCESS}, Case{"mac", 0x60000002, PRAX_FAIL_MAILBOX}}) {
        SCOPED_TRACE(c.what);
        requests_.clear();
        answer = [&](const std::vector<u32> &) { return std::vector<u32>{c.reply}; };
        std::memcpy(vf_.mac.addr, address, 6);
        EXPECT_EQ(prax_set_rar(&vf_, 0, address, 0, TRUE), c.expected);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0][0], 2u);
        EXPECT_EQ(requests_[0][1], 0x33221102u);
        EXPECT_EQ(requests_[0][2], 0x5544u);
        EXPECT_EQ(std::memcmp(vf_.mac.addr, c.expected == PRAX_SUCCESS ? address : vf_.mac.perm_addr, 6), 0);
    }
    for (const Case &c : {Case{"uc", 0x80050006, PRAX_SUCCESS}, Case{"uc", 0x60050006, PRAX_FAIL_NO_MEMORY}}) {
        SCOPED_TRACE(c.what);
        requests_.clear();
        answer = [&](const std::vector<u32> &) { return std::vector<u32>{c.reply}; };
        EXPECT_EQ(praxvf_set_uc_addr_vf(&vf_, 5, nullptr), c.expected);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0][0], 0x00050006u);
        EXPECT_EQ(requests_[0][1], 0u);
    }
    for (const Case &c : {Case{"vlan", 0x80010004, PRAX_SUCCESS}, Case{"vlan", 0x40010004, 0x40000000},
                          Case{"vlan", 0x00010004, PRAX_SUCCESS}}) {
        SCOPED_TRACE(c.what);
        requests_.clear();
        answer = [&](const std::vector<u32> &) { return std::vector<u32>{c.reply}; };
        EXPECT_EQ(prax_set_vfta(&vf_, 100, 0, TRUE, FALSE), c.expected);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0][0], 0x00010004u);
        EXPECT_EQ(requests_[0][1], 100u);
    }
    for (const Case &c : {Case{"lpe", 0x80000005, PRAX_SUCCESS}, Case{"lpe", 0x40000005, PRAX_FAIL_MAILBOX}}) {
        SCOPED_TRACE(c.what);
        requests_.clear();
        answer = [&](const std::vector<u32> &) { return std::vector<u32>{c.reply}; };
        EXPECT_EQ(praxvf_rlpml_set_vf(&vf_, 9018), c.expected);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(requests_[0][1], 9018u);
    }
    for (const Case &c : {Case{"api", 0xA0000008, PRAX_SUCCESS}, Case{"api", 0x40000008, PRAX_FAIL_BAD_ARGUMENT}}) {
        SCOPED_TRACE(c.what);
        vf_.api_version = 0;
        answer = [&](const std::vector<u32> &) { return std::vector<u32>{c.reply}; };
        EXPECT_EQ(praxvf_negotiate_api_version(&vf_, 2), c.expected);
        EXPECT_EQ(vf_.api_version, c.expected == PRAX_SUCCESS ? 2 : 0);
    }
    // A PF that never answers: the transfer's failure.
    answer = nullptr;
    EXPECT_EQ(praxvf_rlpml_set_vf(&vf_, 1500), PRAX_FAIL_MAILBOX);
    EXPECT_TRUE(Problems().empty());
}

u8 *NextAddress(struct prax_hw *, u8 **list, u32 *vmdq) {
    u8 *address = *list;
    *list += 6;
    *vmdq = 0;
    return address;
}

TEST_P(PraxVfMac, FortyMulticastAddressesSendThirtyHashes) {
    ASSERT_NO_FATAL_FAILURE(StartMac());
    vf_.mbx.timeout = 10;
    vf_.mac.mc_filter_type = 3;  // the hash is bytes 4 and 5
    std::vector<u8> list;
    for (u8 i = 0; i < 40; ++i) list.insert(list.end(), {0x01, 0x00, 0x5E, 0x00, static_cast<u8>(0x10 + i), 0x01});
    answer = [](const std::vector<u32> &) { return std::vector<u32>{0x80000003}; };
    ASSERT_EQ(prax_update_mc_addr_list(&vf_, list.data(), 40, NextAddress, TRUE), PRAX_SUCCESS);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0][0], 0x001E0003u);
    EXPECT_EQ(requests_[0][1], 0x01110110u);
    EXPECT_EQ(requests_[0][15], 0x012D012Cu);  // hashes 28 and 29; the last ten addresses are not sent
    EXPECT_TRUE(Problems().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxVfMac, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

INSTANTIATE_TEST_SUITE_P(Modes, PraxVfMbx, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

INSTANTIATE_TEST_SUITE_P(Modes, PraxMbx, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module3_prax_mbx_test
