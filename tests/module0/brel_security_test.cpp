// Module 0's IPsec and MAC-security set-up and PF mail on the simulated quad-port card: as an m116 (device 0x2D5B,
// where the IPsec tables belong), as an m115 and as itself, with the card's IPsec tables, MAC-security registers
// and mailbox read back through the card's API.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "brel_card_fixture.h"
#include "mailbox.h"
#include "security.h"
#include "simapi.h"
#include "wire.h"
#include "pci_i.h"
#include "ring_engine.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vektxrx.h"
#include "nvm_seal.h"

namespace module0_brel_security_test {

namespace {

using brelcard::CardTest;
using brelcard::kPort0;

constexpr UINT32 kIpsecControl = 0xB430;
constexpr UINT32 kTrafficFlags = 0xE0000000;  // opened for transmit and receive: the shared code's mailbox is set up
constexpr UINT32 kMacSecBit = 0x4000, kIpSecBit = 0x8000;

VEK_IPSEC_SA_INFO Sa(UINT32 seed, UINT8 remove = 0, UINT32 protocol = 1, BOOLEAN ipv6 = FALSE) {
    VEK_IPSEC_SA_INFO sa{};
    for (UINT32 w = 0; w < 4; ++w) {
        sa.Key[w] = seed * 0x01010101u + w;
        sa.IpAddress[w] = 0xC0A80000u + seed * 16 + w;
    }
    sa.Salt = 0x5A000000u | seed;
    sa.SpiValue = 0x00001000u + seed;
    sa.ProtocolType = protocol;
    sa.IpType = ipv6;
    sa.Delete = remove;
    return sa;
}

// The card's image with a valid checksum and the flash-size field (word 0x0F bits 10:8) `flash_field`:
// 64 KB << field.
std::vector<UINT16> SealedImage(UINT16 flash_field) {
    std::vector<UINT16> image = brelcard::Image();
    image[0x0F] = static_cast<UINT16>(flash_field << 8);
    testsupport::Seal(image, 0x3F);
    return image;
}

UINT32 Swap(UINT32 v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

class Security : public CardTest {
  protected:
    VEK_ADAPTER_HANDLE OpenAs(const char *device, const std::string &extra = "", UINT32 flags = brelcard::kToolFlags,
                              std::vector<UINT16> image = brelcard::Image()) {
        device_ = device;
        return Open(extra, std::move(image), 1, flags);
    }
    // An m116 with seven VFs and 512 KB of flash, opened for traffic.
    VEK_ADAPTER_HANDLE OpenPfWithSevenVfs() {
        return OpenAs("2D5B", R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})", kTrafficFlags, SealedImage(3));
    }
    // Gives the adapter `entries` (the rest of its 256 empty), `count` of them to program, and enables both ways.
    static VEK_STATUS Program(VEK_ADAPTER_HANDLE handle, const std::vector<VEK_IPSEC_SA_INFO> &entries, UINT16 count) {
        std::vector<VEK_IPSEC_SA_INFO> table(256);
        std::copy(entries.begin(), entries.end(), table.begin());
        VEK_IPSEC_INFO info{};
        info.SaInfo = table.data();
        info.NoOfSaToInit = count;
        info.EnableTxIpSec = TRUE;
        info.EnableRxIpSec = TRUE;
        if (VekSetIpSecParams(handle, &info) != VEK_SUCCESS) return 0xFFFFFFFF;
        return _VekBrelSetupIpSecOffload(handle, FALSE, TRUE);
    }
    static const sim::SecurityEngines &Card() { return sim::m144_security(kPort0); }
};

// ---- IPsec --------------------------------------------------------------------------------------------------------

TEST_F(Security, IpSecInstallsReadsBackAndDeletesSecurityAssociations) {
    VEK_ADAPTER_HANDLE handle = OpenAs("2D5B");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->VekMacType & 0xFFFF, 62u);
    std::vector<VEK_IPSEC_SA_INFO> table = {Sa(1, 0, 1, TRUE), Sa(2, 0, 2), Sa(3, 0, 0)};
    ASSERT_EQ(Program(handle, table, 3), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kIpsecControl) & 0x3, 0x3u);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 3u);
    const UINT32 flags[] = {0x14, 0x0C, 0x00};  // IPv6 + ESP; protocol 2; none
    for (unsigned i = 0; i < 3; ++i) {
        const sim::SecurityEngines::RxSa &rx = Card().rx(i);
        EXPECT_TRUE(rx.valid) << i;
        EXPECT_EQ(rx.salt, table[i].Salt) << i;
        EXPECT_EQ(rx.spi, Swap(table[i].SpiValue)) << i;
        EXPECT_EQ(rx.flags, flags[i]) << i;
        for (unsigned w = 0; w < 4; ++w) {
            EXPECT_EQ(rx.key[w], table[i].Key[w]) << i;
            EXPECT_EQ(rx.ip[w], Swap(table[i].IpAddress[w])) << i;
        }
        EXPECT_EQ(Card().tx(i).salt, table[i].Salt) << i;
        EXPECT_EQ(Card().tx(i).key[3], table[i].Key[3]) << i;
    }

    // Deleting entry 0 finds the receive SA of transmit SA 0's old key and salt; the entry is zeroed.
    std::vector<VEK_IPSEC_SA_INFO> remove = {Sa(1, 1)};
    ASSERT_EQ(Program(handle, remove, 1), VEK_SUCCESS);
    EXPECT_FALSE(Card().rx(0).valid);
    EXPECT_TRUE(Card().rx(1).valid);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 2u);
    EXPECT_EQ(handle->IpSecInfo.SaInfo[0].Key[0], 0u);
    EXPECT_EQ(handle->IpSecInfo.SaInfo[0].Salt, 0u);
    // Transmit SA 5 never held a key that a receive SA has: no match, 1, after its key and salt were written.
    std::vector<VEK_IPSEC_SA_INFO> late(6);
    for (unsigned i = 0; i < 5; ++i) late[i] = Sa(10 + i);
    late[5] = Sa(20, 1);
    EXPECT_EQ(Program(handle, late, 6), 1u);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 7u);
    EXPECT_TRUE(Card().rx(0).valid);  // the first free slot took the first new SA
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());
}

TEST_F(Security, IpSecStopsAtTheCallersCountOrAnEmptyKey) {
    VEK_ADAPTER_HANDLE handle = OpenAs("2D5B");
    ASSERT_NE(handle, nullptr);
    // Two entries asked for; the third, past the caller's table, has a key but is not read.
    std::vector<VEK_IPSEC_SA_INFO> table = {Sa(1), Sa(2), Sa(3)};
    ASSERT_EQ(Program(handle, table, 2), VEK_SUCCESS);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 2u);
    EXPECT_EQ(Card().tx(2).salt, 0u);
    // A first entry without a key programs nothing but the enables.
    std::vector<VEK_IPSEC_SA_INFO> empty = {VEK_IPSEC_SA_INFO{}, Sa(4)};
    SetReg(handle, kIpsecControl, 0);
    ASSERT_EQ(Program(handle, empty, 2), VEK_SUCCESS);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 2u);
    EXPECT_EQ(Reg(handle, kIpsecControl) & 0x3, 0x3u);
}

TEST_F(Security, AStuckIpSecTableFailsInBoundedTime) {
    VEK_ADAPTER_HANDLE handle = OpenAs("2D5B", R"(, "faults": {"ipsec_busy_stuck": true})");
    ASSERT_NE(handle, nullptr);
    std::vector<VEK_IPSEC_SA_INFO> table = {Sa(1)};
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(Program(handle, table, 1), VEK_TIMEOUT_ERROR);
    const uint64_t waited = sim::now_ns() - before;
    EXPECT_GE(waited, 100'000'000u);  // 1000 polls of 100 us
    EXPECT_LT(waited, 110'000'000u);
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 0u);
}

// An m115 (type 60) and the card itself (type 65) have no IPsec tables.
class NoIpSec : public Security, public ::testing::WithParamInterface<const char *> {};

TEST_P(NoIpSec, IpSecIsTheM116sAlone) {
    VEK_ADAPTER_HANDLE handle = OpenAs(GetParam());
    ASSERT_NE(handle, nullptr);
    std::vector<VEK_IPSEC_SA_INFO> table = {Sa(1)};
    sim::m144_clear_log(kPort0);
    EXPECT_EQ(_VekBrelSetupIpSecOffload(handle, FALSE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Program(handle, table, 1), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_TRUE(Log("ipsec").empty());
    EXPECT_EQ(Card().tx(0).salt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, NoIpSec, ::testing::Values("2D5A", "2D7F"));

// ---- The m116's receive indications ------------------------------------------------------------------------------

// A frame that one of the m116's ethertype filters took reaches the filter's queue, any of the sixteen, and names
// the filter in bits 22:20 of its receive flags, clear of the IPsec flags of bits 16-18.
TEST_F(Security, TheM116NamesTheEthertypeFilterThatTookAFrame) {
    VEK_ADAPTER_HANDLE handle = OpenAs("2D5B", "", kTrafficFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, VEK_DESC_ADVANCED), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 11), VEK_SUCCESS);
    ASSERT_EQ(VekEnableEth2FilterRx(handle, 11, 5, 0x8886, TRUE), VEK_SUCCESS);
    // A queue or filter past the count is refused; taken modulo the count it would move filter 5 to queue 2.
    const UINT32 queues = VekGetRxQueueCount(handle);
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_ETHER);
    EXPECT_EQ(VekEnableEth2FilterRx(handle, static_cast<UINT8>(queues + 2), 5, 0x8886, TRUE), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekEnableEth2FilterRx(handle, 2, static_cast<UINT8>(filters + 5), 0x8886, TRUE), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    sim::Frame frame(60, 0x5A);
    std::copy(mac, mac + 6, frame.begin());
    frame[12] = 0x88;
    frame[13] = 0x86;
    sim::append_fcs(frame);
    sim::wire_inject(kPort0, frame);
    std::vector<UINT8> data(16384);
    UINT32 length = static_cast<UINT32>(data.size()), flags = 0;
    ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 11, data.data(), &length, &flags, nullptr), VEK_SUCCESS);
    EXPECT_EQ(flags >> 20, 5u);
    EXPECT_EQ(flags & 0x70000u, 0u);
    EXPECT_EQ(sim::m144_log_problems(kPort0), std::vector<std::string>{});
}

// ---- MAC security ---------------------------------------------------------------------------------------------------

TEST_F(Security, MacSecDefaultsProgramBothDirections) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    const UINT32 low = mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<UINT32>(mac[3]) << 24;
    const UINT32 high = mac[4] | mac[5] << 8;
    ASSERT_EQ(_VekBrelSetupMacSecOffload(handle, TRUE, TRUE), VEK_SUCCESS);
    const VEK_MACSEC_INFO &info = handle->MacSecInfo;
    EXPECT_EQ(info.RxSciLow, low);
    EXPECT_EQ(info.RxSciHigh, high);
    EXPECT_EQ(info.TxKey0[0], info.TxKey0[3]);
    EXPECT_NE(info.TxKey0[0], 0u);
    const std::pair<UINT32, UINT32> expected[] = {
        {0xB004, 0xFFFFFF00u | 0x20 | 0x2},  // threshold 0xFFFFFF in bits 31:8, SCI included, mode 2
        {0xB008, low},
        {0xB00C, high},
        {0xB010, 0x8},                        // SA set, the first one selected
        {0xB018, 0x01000000},                 // packet numbers 1, byte-swapped
        {0xB01C, 0x01000000},
        {0xB020, info.TxKey0[0]},
        {0xB02C, info.TxKey0[3]},
        {0xB304, 0x30 | 0x8 | 0x80},          // fixed bits, mode 2, replay protection
        {0xB3D0, low},
        {0xB3E0, high},
        {0xB310, 0x4},                        // association 0, SA 1 selected
        {0xB314, 1},
        {0xB330, 0x01000000},
        {0xB350, info.RxKey0[0]},
        {0xB35C, info.RxKey0[3]},
    };
    for (const auto &[offset, value] : expected) EXPECT_EQ(Reg(handle, offset), value) << std::hex << offset;

    // Off, even with the defaults asked for: both directions' modes cleared, the rest kept.
    ASSERT_EQ(_VekBrelSetupMacSecOffload(handle, TRUE, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB004), 0xFFFFFF00u | 0x20);
    EXPECT_EQ(Reg(handle, 0xB304), 0x30u | 0x80);
    EXPECT_EQ(handle->MacSecInfo.EnableTxMacSec, 2u);
}

TEST_F(Security, TheOffloadSwitchSetsUpMacSecAndIpSecOnTheM116) {
    VEK_ADAPTER_HANDLE handle = OpenAs("2D5B", "", kTrafficFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekBrelSetupMacSecDefaults(handle), VEK_SUCCESS);
    std::vector<VEK_IPSEC_SA_INFO> table(256);
    table[0] = Sa(7);
    VEK_IPSEC_INFO info{};
    info.SaInfo = table.data();
    info.NoOfSaToInit = 1;
    ASSERT_EQ(VekSetIpSecParams(handle, &info), VEK_SUCCESS);
    EXPECT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kMacSecBit)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB004) & 0x3, 0x2u);
    EXPECT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(kIpSecBit)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB004) & 0x3, 0x0u);  // MAC security switched off on the way
    EXPECT_EQ(_VekBrelGetUsedSaCount(handle), 1u);
    EXPECT_EQ(Reg(handle, kIpsecControl) & 0x3, 0x0u);  // the record's enables were off
}

// ---- PF mail ---------------------------------------------------------------------------------------------------------

TEST_F(Security, PfMailReachesAVfAndComesBack) {
    VEK_ADAPTER_HANDLE handle = OpenPfWithSevenVfs();
    ASSERT_NE(handle, nullptr);
    sim::Mailbox &vf = sim::m144_mailbox(kPort0);
    VEK_VIRTUAL_MAIL_MSG msg{};
    msg.VfNumber = 1;
    msg.MsgSize = 2;
    msg.MsgData[0] = 0x00000100;
    msg.MsgData[1] = 0xFEEDBEEF;
    ASSERT_EQ(VekSendVirtualMail(handle, &msg), VEK_SUCCESS);
    EXPECT_EQ(vf.word(1, 1), 0xFEEDBEEFu);
    EXPECT_EQ(vf.vf_read(1, 0x0C40) & sim::Mailbox::VF_PFSTS, sim::Mailbox::VF_PFSTS);

    // The VF answers.
    vf.vf_write(1, 0x0C40, sim::Mailbox::VF_VFU);
    vf.vf_write(1, 0x0800, 0x80000100);
    vf.vf_write(1, 0x0804, 0x0BADCAFE);
    vf.vf_write(1, 0x0C40, sim::Mailbox::VF_REQ);
    VEK_VIRTUAL_MAIL_MSG reply{};
    reply.VfNumber = 1;
    reply.MsgSize = 2;
    ASSERT_EQ(VekReceiveVirtualMail(handle, &reply), VEK_SUCCESS);
    EXPECT_EQ(reply.MsgData[0], 0x80000100u);
    EXPECT_EQ(reply.MsgData[1], 0x0BADCAFEu);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());

    // Nothing more comes: 1000 polls of 1 ms.
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekReceiveVirtualMail(handle, &reply), VEK_TIMEOUT_ERROR);
    EXPECT_GE(sim::now_ns() - before, 1'000'000'000u);
}

TEST_F(Security, PfMailRefusesAVfThePfDoesNotSupport) {
    VEK_ADAPTER_HANDLE handle = OpenPfWithSevenVfs();
    ASSERT_NE(handle, nullptr);
    sim::m144_clear_log(kPort0);
    for (UINT16 number : {7, 8, 16, 33, 0xFFFF}) {
        VEK_VIRTUAL_MAIL_MSG msg{};
        msg.VfNumber = number;
        msg.MsgSize = 1;
        msg.MsgData[0] = 0xDEADDEAD;
        const uint64_t before = sim::now_ns();
        EXPECT_EQ(VekSendVirtualMail(handle, &msg), VEK_INVALID_PARAMETER) << number;
        EXPECT_EQ(VekReceiveVirtualMail(handle, &msg), VEK_INVALID_PARAMETER) << number;
        EXPECT_LT(sim::now_ns() - before, 100'000'000u) << number;  // the NVM's flash size read, no mail polls
    }
    EXPECT_EQ(Reg(handle, 0x0C00), 0u);  // VF 16's buffer would have been the PF control registers
    EXPECT_TRUE(Log("mbx").empty());
}

TEST_F(Security, TheM116sVfCountsAndMailFollowItsCapability) {
    VEK_ADAPTER_HANDLE handle = OpenPfWithSevenVfs();
    ASSERT_NE(handle, nullptr);
    UINT32 count = 99;
    ASSERT_EQ(VekGetVfDeviceCount(handle, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(VekWritePciExConfig32(handle->DeviceLocation, 92, 2), VEK_SUCCESS);  // NumVFs
    ASSERT_EQ(VekGetVfDeviceCount(handle, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 2u);

    // Seven VFs: VF 6 has a mailbox, VF 7 none.
    VEK_VIRTUAL_MAIL_MSG msg{};
    msg.MsgSize = 1;
    msg.MsgData[0] = 0x00000042;
    msg.VfNumber = 7;
    EXPECT_EQ(VekSendVirtualMail(handle, &msg), VEK_INVALID_PARAMETER);
    msg.VfNumber = 6;
    EXPECT_EQ(VekSendVirtualMail(handle, &msg), VEK_SUCCESS);
    EXPECT_EQ(sim::m144_mailbox(kPort0).word(6, 0), 0x42u);
    EXPECT_EQ(sim::m144_mailbox(kPort0).word(7, 0), 0u);
}

// The VFs a PF supports: the capability's total, at most one for each 64 KB of flash the NVM allows (64 KB when
// the NVM is invalid); none on the other types. PF mail follows: the last supported VF has mail, the next none.
TEST_F(Security, SupportedVfsAreTheTotalAsFarAsTheFlashHoldsThem) {
    struct Case {
        const char *device;
        const char *sriov;
        bool sealed;
        UINT16 flash_field;
        UINT32 supported;
    };
    constexpr const char *kSeven = R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})";
    for (const Case &c : {Case{"2D5B", kSeven, true, 0, 1}, Case{"2D5B", kSeven, true, 1, 2},
                          Case{"2D5B", kSeven, true, 2, 4}, Case{"2D5B", kSeven, true, 3, 7},
                          Case{"2D5B", kSeven, false, 3, 1},
                          Case{"2D5B", R"(, "sriov": {"total_vfs": 2, "vf_device": "0x2D61"})", true, 3, 2},
                          Case{"2D5A", kSeven, true, 3, 0}, Case{"2D7F", kSeven, true, 3, 0}}) {
        SCOPED_TRACE(testing::Message() << c.device << " field " << c.flash_field << (c.sealed ? "" : " unsealed"));
        VEK_ADAPTER_HANDLE handle =
            OpenAs(c.device, c.sriov, kTrafficFlags, c.sealed ? SealedImage(c.flash_field) : brelcard::Image());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekGetNoOfVfsSupported(handle), c.supported);
        VEK_VIRTUAL_MAIL_MSG msg{};
        msg.MsgSize = 1;
        msg.MsgData[0] = 0x00000042;
        if (c.supported > 0) {
            msg.VfNumber = static_cast<UINT16>(c.supported - 1);
            EXPECT_EQ(VekSendVirtualMail(handle, &msg), VEK_SUCCESS);
        }
        msg.VfNumber = static_cast<UINT16>(c.supported);
        EXPECT_EQ(VekSendVirtualMail(handle, &msg), VEK_INVALID_PARAMETER);
        ReleaseAdaptersAndMachine(dir_);
    }
}

}  // namespace

}  // namespace module0_brel_security_test
