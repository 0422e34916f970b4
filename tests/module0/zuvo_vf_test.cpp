// The virtual-function MAC of the gigabit shared code on a VF of the simulated quad-port adapter answering as an
// m116: its VFs switched on through the SR-IOV capability, the shared code driving VF 1's register window, the
// card's PF driver peer answering the mailbox: the reset handshake and the permanent address, refusals, the
// requests' words, the hash, the link check and the set-up tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "m144.h"
#include "mailbox.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "zuvo_hw.h"

namespace module0_zuvo_vf_test {

namespace {

// Every test starts from one fixture that enables the VFs, plants VF 1's address through the PF's
// registers and then points hw_ at VF 1's own window. A test calls the shared code on hw_ and
// checks both ends: the status and fields left in hw_, and the words and log lines the simulator
// kept for the PF. Start has to come first, and zuvo_reset_hw must succeed before requests can be
// posted. Tests needing a second card or other faults call TearDown and Start again.
constexpr const char *kPf = "0000:05:00.0";
constexpr UINT64 kBar1 = 0xC0100000;
// VFs count from zero, so this is the second of the two enabled: its window is 0xC0100000 + 0x4000
// = 0xC0104000 and its receive-address pair lies at 0x5408 and 0x540C.
constexpr unsigned kVf = 1;
constexpr u32 kRal0 = 0x5400, kRah0 = 0x5404;
const std::array<u8, 6> kVfAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class ZuvoVf : public simcard::SimCardTest {
  protected:
    // The PF with seven VFs, two of them enabled, the PF's receive-address entry of VF 1 holding kVfAddress, and
    // the shared code set up on VF 1's window.
    void Start(const std::string &faults = "") {
        WriteNvm(std::vector<uint16_t>(1024, 0xFFFF), "zuvo-vf");
        ASSERT_NO_FATAL_FAILURE(LoadInMode(
            R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D5B", "model": "m144",)"
            R"( "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"},)"
            R"( {"type": "mem32", "size": "0x40000", "address": "0xC0100000"}],)"
            R"( "sriov": {"total_vfs": 7, "vf_device": "0x2D61"}, "nvm": ")" + nvm_path_ + "\"" +
            (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}"));
        // What the PF's enabling writes: the VF BARs from BAR1, BAR1 off, two VFs, memory space and enable.
        sim::config_write(kPf, 0x184, static_cast<uint32_t>(kBar1));
        // VF BAR 3 starts behind the two 0x4000 windows of VF BAR 0, at 0xC0108000, so the two
        // ranges do not overlap.
        sim::config_write(kPf, 0x190, static_cast<uint32_t>(kBar1 + 2 * 0x4000));
        // The VF windows reuse BAR1's address range, so the PF's own BAR must give it up first.
        sim::config_write(kPf, 0x14, 0);
        // The VF count has to be in place before the enable bit, because SR-IOV does not allow
        // changing it while VFs are enabled.
        sim::config_write(kPf, 0x170, 2);
        sim::config_write(kPf, 0x168, 0x19);
        VEK_ADAPTER_STRUCTURE *pf = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPf, _VekMakePciLocation(0, 5, 0, 0), &pf));
        u32 low = 0, high = 0x80000000;
        // The bytes are copied in memory order, so on a little-endian host low becomes 0x00000002;
        // high becomes 0x80000100, with byte 5 in bits 8 to 15 and bit 31 kept set.
        std::memcpy(&low, kVfAddress.data(), 4);
        high |= u32{kVfAddress[4]} | u32{kVfAddress[5]} << 8;
        VekWriteRegister32(static_cast<UINT8 *>(pf->RegisterSet) + kRal0 + 8 * kVf, low);
        VekWriteRegister32(static_cast<UINT8 *>(pf->RegisterSet) + kRah0 + 8 * kVf, high);

        VEK_ADAPTER_STRUCTURE *vf = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandInAt(kBar1 + 0x4000 * kVf, 0x4000, _VekMakePciLocation(0, 5, 0, 0), &vf));
        // Start can run several times in one test, so a full clear keeps addresses and pointers of
        // the previous card from passing as new results.
        hw_ = zuvo_hw{};
        hw_.back = vf;
        hw_.hw_addr = static_cast<u8 *>(vf->RegisterSet);
        hw_.device_id = 0x2D61;
        hw_.vendor_id = 0x7357;
        ASSERT_EQ(zuvo_setup_init_funcs(&hw_, 1), ZUVO_STATUS_SUCCESS);
    }

    static sim::Mailbox &Mbx() { return sim::m144_mailbox(kPf); }
    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(kPf)) {
            // A search limited to position 0 is a prefix match, so a short prefix counts every
            // post and one ending in the first word counts a single kind of request.
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    std::array<u8, 6> Perm() const {
        std::array<u8, 6> a{};
        std::copy(std::begin(hw_.mac.perm_addr), std::end(hw_.mac.perm_addr), a.begin());
        return a;
    }
    std::array<u8, 6> Addr() const {
        std::array<u8, 6> a{};
        std::copy(std::begin(hw_.mac.addr), std::end(hw_.mac.addr), a.begin());
        return a;
    }

    zuvo_hw hw_{};
};

TEST_P(ZuvoVf, TheVfTypesGetTheVfTables) {
    Start();
    EXPECT_EQ(hw_.mac.type, zuvo_vfadapt);
    EXPECT_EQ(hw_.mac.ops.init_params, &zuvo_init_mac_params_vf);
    EXPECT_EQ(hw_.mbx.ops.init_params, &zuvo_init_mbx_params_vf);
    EXPECT_EQ(hw_.mac.ops.reset_hw, &zuvo_reset_hw_vf);
    EXPECT_EQ(hw_.mac.ops.rar_set, &zuvo_rar_set_vf);
    EXPECT_EQ(hw_.mac.mta_reg_count, 128);
    EXPECT_EQ(hw_.mac.rar_entry_count, 1);
    EXPECT_EQ(hw_.phy.type, zuvo_phy_vf);
    EXPECT_EQ(hw_.nvm.type, zuvo_nvm_none);
    // With neither an NVM nor a PHY to lock on a VF, acquire reports an error, so callers cannot
    // take it for a held lock.
    EXPECT_EQ(hw_.nvm.ops.acquire(&hw_), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(hw_.phy.ops.acquire(&hw_), ZUVO_STATUS_PHY_ERROR);
    EXPECT_EQ(zuvo_get_bus_info(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw_.bus.type, zuvo_bus_type_reserved);
    EXPECT_EQ(hw_.bus.speed, zuvo_bus_speed_2500);
    // Before a reset the mailbox is not armed: every posted request fails at once.
    EXPECT_EQ(hw_.mbx.timeout, 0u);
    EXPECT_EQ(zuvo_promisc_set_vf(&hw_, zuvo_promisc_enabled), ZUVO_STATUS_MAILBOX_ERROR);
}

TEST_P(ZuvoVf, TheResetHandshakeGivesThePfsAddressForTheVf) {
    Start();
    ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Perm(), kVfAddress);
    // The reset arms the mailbox: the timeout goes from 0 to 2000, and later requests depend on
    // it.
    EXPECT_EQ(hw_.mbx.timeout, 2000u);
    EXPECT_EQ(Log("vf 1 reset").size(), 1u);
    // Each VF has its own bit, 1 << kVf = 0x2; the mask ignores the other VFs.
    EXPECT_EQ(Mbx().reset_indication() & 0x2, 0x2u);
    EXPECT_EQ(zuvo_read_mac_addr(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Addr(), kVfAddress);
    EXPECT_TRUE(sim::m144_log_problems(kPf).empty());
}

TEST_P(ZuvoVf, ResetFailures) {
    struct Case {
        const char *faults;
        s32 result;
    };
    // The number in pf_nack is the request id to refuse, 1 being the reset. A refusal and a silent
    // PF give different errors.
    for (const Case &c : {Case{R"("vf_reset_stuck": true)", ZUVO_STATUS_MAC_INIT_ERROR},
                          Case{R"("pf_nack": 1)", ZUVO_STATUS_MAC_INIT_ERROR},
                          Case{R"("pf_silent": true)", ZUVO_STATUS_MAILBOX_ERROR}}) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Start(c.faults);
        EXPECT_EQ(zuvo_reset_hw(&hw_), c.result);
        // A failed reset must leave the permanent address as Start cleared it, all zeros.
        EXPECT_EQ(Perm(), (std::array<u8, 6>{}));
    }
}

TEST_P(ZuvoVf, ARefusedAddressFallsBackToThePermanentOne) {
    for (bool refuse : {false, true}) {
        TearDown();
        Start(refuse ? R"("pf_nack": 2)" : "");
        ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
        u8 wanted[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
        std::memcpy(hw_.mac.addr, wanted, 6);
        // Success comes back even when the PF refuses, so only mac.addr tells which address is in
        // force. The call gets that same buffer, and the fallback overwrites it.
        EXPECT_EQ(zuvo_rar_set_vf(&hw_, hw_.mac.addr, 0), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(Addr(), refuse ? kVfAddress : (std::array<u8, 6>{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE})) << refuse;
        // The request as posted: id 2, the address from byte 4, zeros after it.
        EXPECT_EQ(Log("mbx vf 1 post 0x00000002").size(), 1u);
        // Words are little-endian: 02 AA BB CC reads as 0xCCBBAA02, and DD EE fills the low half
        // of the next word.
        EXPECT_EQ(Mbx().word(kVf, 1), 0xCCBBAA02u);
        EXPECT_EQ(Mbx().word(kVf, 2), 0x0000EEDDu);
    }
}

TEST_P(ZuvoVf, MulticastListsAreHashedAndCutToThirty) {
    Start();
    ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
    u8 one[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    EXPECT_EQ(zuvo_hash_mc_addr_vf(&hw_, one), 0xFB0u);

    std::vector<u8> list;
    // Byte 4 keeps only the low four bits of i, shifted up. For i = 17 the bytes are 0x10 and
    // 0x11, which hash to 0x111.
    for (unsigned i = 0; i < 31; ++i) list.insert(list.end(), {0x01, 0x00, 0x5E, 0x00, static_cast<u8>(i << 4), static_cast<u8>(i)});
    zuvo_update_mc_addr_list_vf(&hw_, list.data(), 31);
    // The high half holds the count, 0x1E = 30 though 31 were passed, and the low half the id, 3.
    EXPECT_EQ(Log("mbx vf 1 post 0x001E0003").size(), 1u);
    for (unsigned i = 0; i < 30; i += 2) {
        auto hash = [](u32 n) { return n << 4 | (n & 0xF); };  // byte 5 << 4 | byte 4 >> 4
        // Two 16-bit hashes share a word, the earlier one low: entries 2 and 3 give 0x00330022 in
        // word 2. Thirty hashes fill words 1 to 15.
        const u32 expected = hash(i) | hash(i + 1) << 16;
        EXPECT_EQ(Mbx().word(kVf, 1 + i / 2), expected) << i;
    }
    zuvo_update_mc_addr_list_vf(&hw_, list.data(), 0);
    EXPECT_EQ(Log("mbx vf 1 post 0x00000003").size(), 1u);
    // An empty list must also wipe the hashes of the previous request from the mailbox.
    for (unsigned w = 1; w < 16; ++w) EXPECT_EQ(Mbx().word(kVf, w), 0u) << w;
}

TEST_P(ZuvoVf, PromiscuousModeVlanAndPacketSize) {
    Start();
    ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_promisc_set_vf(&hw_, zuvo_promisc_enabled), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Log("mbx vf 1 post 0x00030006").size(), 1u);
    const size_t posts = Log("mbx vf 1 post").size();
    // A mode outside the known values gives the same status as a PF refusal, so the unchanged post
    // count is what proves it was rejected before sending.
    EXPECT_EQ(zuvo_promisc_set_vf(&hw_, static_cast<zuvo_promisc_type>(4)), ZUVO_STATUS_MAC_INIT_ERROR);
    EXPECT_EQ(Log("mbx vf 1 post").size(), posts);  // nothing sent
    zuvo_vfta_set_vf(&hw_, 0x123, true);
    // The low half is the id, 4, and the high half is 1 for adding; the VLAN number travels in
    // word 1.
    EXPECT_EQ(Log("mbx vf 1 post 0x00010004").size(), 1u);
    EXPECT_EQ(Mbx().word(kVf, 1), 0x123u);
    zuvo_rlpml_set_vf(&hw_, 9018);
    EXPECT_EQ(Log("mbx vf 1 post 0x00000005").size(), 1u);
    EXPECT_EQ(Mbx().word(kVf, 1), 9018u);

    TearDown();
    // Only request 6 is refused here, so the reset still succeeds and the error belongs to the
    // promiscuous request.
    Start(R"("pf_nack": 6)");
    ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_promisc_set_vf(&hw_, zuvo_promisc_unicast), ZUVO_STATUS_MAC_INIT_ERROR);
}

TEST_P(ZuvoVf, WithoutALinkTheLinkCheckKeepsAsking) {
    Start();
    ASSERT_EQ(zuvo_reset_hw(&hw_), ZUVO_STATUS_SUCCESS);
    hw_.mac.get_link_status = true;
    EXPECT_EQ(zuvo_check_for_link_vf(&hw_), ZUVO_STATUS_SUCCESS);
    // Success means only that the check ran; the flag stays set until a link is found, so the next
    // call asks again.
    EXPECT_TRUE(hw_.mac.get_link_status);  // no link

    u16 speed = 0, duplex = 0;
    EXPECT_EQ(zuvo_get_link_up_info_vf(&hw_, &speed, &duplex), ZUVO_STATUS_SUCCESS);
    // Speed and duplex are filled in without a link too, so these values are no proof of one.
    EXPECT_EQ(speed, 10);
    EXPECT_EQ(duplex, 1);
}

// Each test runs once per register access mode, with the mode's name in the test name.
INSTANTIATE_TEST_SUITE_P(Modes, ZuvoVf, ::testing::Values(simcard::Mode::Mapped, simcard::Mode::Requests),
                         simcard::ModeName);

}  // namespace

}  // namespace module0_zuvo_vf_test
