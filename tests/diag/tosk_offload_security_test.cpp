// The security offload tests (slots 61 to 63) on the test module's loopback with IPsec and MAC security, and the
// association tables they install.
#include <set>

#include "offload_fixture.h"
#include "toskfeaturetests.h"

namespace offloadtest {
namespace diag_tosk_offload_security_test {

constexpr UINT32 kMacSec = 61, kIpSec = 62, kIpSecTso = 63;
constexpr UINT8 kAh = 51, kEsp = 50;

class SecurityOffload : public OffloadNode {
  public:
    // The module holds Associations associations; the caller's offload set is Caller.
    void Begin(UINT32 Associations, const Setup &ModuleSetup = nullptr, UINT32 Caller = 0) {
        Start([&](vektest::TestModule &m) {
            m.SaCount = Associations;
            m.TsoMss = 512;
            if (ModuleSetup) ModuleSetup(m);
        });
        params_->EnableOffloads = Caller;
        if (Caller != 0) {
            ASSERT_EQ(VekSetOffloadMode(node_->AdapterHandle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Caller)), VEK_SUCCESS);
        }
    }
    vektest::TestModule::SecuritySwitches &Security() { return module_.Security; }
    // What every run leaves: the caller's offload set back on the adapter and in the parameters, the adapter
    // stopped.
    void ExpectRestored(UINT32 Caller, const std::string &Case) {
        EXPECT_EQ(OffloadSet(), Caller) << Case;
        EXPECT_EQ(params_->EnableOffloads, Caller) << Case;
        EXPECT_FALSE(Loop().Started) << Case;
        EXPECT_GE(Loop().Stops, 1) << Case;
    }
    // The IPsec protocol of each frame sent (50 ESP, 51 AH).
    std::vector<UINT8> Protocols() const {
        std::vector<UINT8> protocols;
        for (const auto &frame : tapped_) protocols.push_back(frame.size() > 23 ? frame[23] : 0);
        return protocols;
    }
};

// ---- Association tables ------------------------------------------------------------------------------------------

TEST(IpSecTestAssociations, EveryEntryHasItsOwnKeyAndSalt) {
    for (const ToskIpSecTable table : {ToskIpSecTable::Plain, ToskIpSecTable::Segmentation}) {
        std::set<std::vector<UINT32>> keys;
        std::set<UINT32> salts;
        for (UINT32 i = 0; i < 256; ++i) {
            VEK_IPSEC_SA_INFO sa;
            std::memset(&sa, 0xEE, sizeof(sa));
            _ToskFillIpSecTestAssociation(&sa, i, 256, table);
            keys.insert({sa.Key[0], sa.Key[1], sa.Key[2], sa.Key[3]});
            salts.insert(sa.Salt);
            EXPECT_EQ(sa.SpiValue, i + 1);
            EXPECT_EQ(sa.TcpSequenceNo, i + 1);
            EXPECT_EQ(sa.SequenceNumber, i + 1);
            EXPECT_EQ(sa.ProtocolType, table == ToskIpSecTable::Plain ? i % 3 : 0u);
            EXPECT_EQ(sa.IpAddress[3], i + 1);
            EXPECT_EQ(sa.IpAddress[0] | sa.IpAddress[1] | sa.IpAddress[2], 0u);
            EXPECT_EQ(sa.Delete, 0);
            EXPECT_EQ(sa.IpType, FALSE);
        }
        EXPECT_EQ(keys.size(), 256u);
        EXPECT_EQ(salts.size(), 256u);
    }
    // The two tests use different salts for the same entry.
    VEK_IPSEC_SA_INFO plain{}, segmentation{};
    _ToskFillIpSecTestAssociation(&plain, 5, 8, ToskIpSecTable::Plain);
    _ToskFillIpSecTestAssociation(&segmentation, 5, 8, ToskIpSecTable::Segmentation);
    EXPECT_NE(plain.Salt, segmentation.Salt);
}

TEST(IpSecTestAssociations, AddressWrapsBelow256Entries) {
    VEK_IPSEC_SA_INFO sa{};
    _ToskFillIpSecTestAssociation(&sa, 130, 200, ToskIpSecTable::Plain);
    EXPECT_EQ(sa.IpAddress[3], 3u);  // (130 AND 0x7F) + 1
    _ToskFillIpSecTestAssociation(&sa, 130, 256, ToskIpSecTable::Plain);
    EXPECT_EQ(sa.IpAddress[3], 131u);
}

// ---- IPsec ---------------------------------------------------------------------------------------------------------

TEST_F(SecurityOffload, IpSecPassesOverEveryAssociationCount) {
    struct Case {
        UINT32 Associations;
        UINT64 Sent;
        UINT64 Accepted;  // ESP frames (association (n mod count) mod 3 not 0): their value differs from the zeros sent
    };
    for (const Case c : {Case{3, 1500, 1000}, Case{256, 1500, 996}, Case{1, 1500, 0}}) {
        const std::string name = std::to_string(c.Associations) + " associations";
        Begin(c.Associations, nullptr, VEK_OFFLOAD_IPV4_TX_CHECKSUM);
        TapTransmit();
        Console(kProgressMask);
        EXPECT_EQ(Run(kIpSec), VEK_SUCCESS) << name;
        EXPECT_EQ(Loop().Sent, c.Sent) << name;
        EXPECT_EQ(Security().IntegrityValues, c.Sent) << name;
        EXPECT_EQ(Count(Written(), "Starting IpSec Support in HW test\n"), 1u) << name;
        EXPECT_EQ(Count(Written(), "IpSec Packet recognized.\n"), c.Sent) << name;
        EXPECT_EQ(Count(Written(), "is at the expected location of ICV field"), c.Accepted) << name;
        // Descriptor types 1, set after the preparation.
        EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{1})) << name;
        EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{1})) << name;
        EXPECT_EQ(node_->AdapterHandle->IpSecInfo.NoOfSaToInit, c.Associations) << name;
        ExpectRestored(VEK_OFFLOAD_IPV4_TX_CHECKSUM, name);
    }
}

// An adapter that holds no security association gives either IPsec test nothing to send: each is refused as a test
// the adapter cannot run (0xC5DB8014) before it touches the adapter, not passed having sent no frame.
TEST_F(SecurityOffload, IpSecWithoutAssociationsIsNotSupported) {
    for (const UINT32 slot : {kIpSec, kIpSecTso}) {
        const std::string name = "slot " + std::to_string(slot);
        Begin(0, nullptr, VEK_OFFLOAD_IPV4_TX_CHECKSUM);
        TapTransmit();
        Console(kProgressMask);
        EXPECT_EQ(Run(slot), 0xC5DB8014u) << name;
        EXPECT_EQ(Loop().Sent, 0u) << name;
        EXPECT_EQ(Count(Written(), "IpSec offload test: the adapter holds no security association to test.\n"), 1u)
            << name;
        EXPECT_EQ(Count(Written(), "Starting IpSec"), 0u) << name;
        EXPECT_EQ(OffloadSet(), VEK_OFFLOAD_IPV4_TX_CHECKSUM) << name;
        EXPECT_EQ(params_->EnableOffloads, VEK_OFFLOAD_IPV4_TX_CHECKSUM) << name;
        VekEnableDebugPrint(0);
    }
}

TEST_F(SecurityOffload, IpSecCyclesProtocolsOverAssociations) {
    Begin(3);
    TapTransmit();
    ASSERT_EQ(Run(kIpSec), VEK_SUCCESS);
    const std::vector<UINT8> protocols = Protocols();
    ASSERT_EQ(protocols.size(), 1500u);
    for (size_t n = 0; n < protocols.size(); ++n) {
        ASSERT_EQ(protocols[n], n % 3 == 0 ? kAh : kEsp) << n;
        // The SPI names association n mod 3.
        const size_t spi = protocols[n] == kAh ? 38 : 34;
        ASSERT_EQ(Be16(tapped_[n], spi + 2), n % 3 + 1) << n;
    }
}

TEST_F(SecurityOffload, IpSecFailures) {
    struct Case {
        const char *Name;
        UINT32 Slot;
        Setup Module;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const Case cases[] = {
        {"flag missing", kIpSec, [](auto &m) { m.Security.NoIpSecFlag = true; }, kFailedValidation, 1,
         "IpSec offload failure.\n"},
        {"frame lost", kIpSec, [](auto &m) { m.Loop.Drop = {4}; }, kFailedValidation, 5,
         "No packet received in Ipsec offload test.\n"},
        // Frame 0 uses the authentication header: compared from its TCP header.
        {"AH payload corrupted", kIpSec, [](auto &m) { m.Security.CorruptPayloadAt = 0; }, kFailedValidation, 1,
         "IpSec offload failure.\n"},
        // Frame 1 is encapsulated: every byte from its TCP header counts, only the last 16 may differ.
        {"ESP payload corrupted in front of the value", kIpSec, [](auto &m) { m.Security.CorruptPayloadAt = 1; },
         kFailedValidation, 2, "IpSec offload failure.\n"},
        {"ESP payload corrupted late in the frame", kIpSec, [](auto &m) { m.Security.CorruptPayloadAt = 4; },
         kFailedValidation, 5, "IpSec offload failure.\n"},
        // Only frames for another station came back.
        {"foreign frame only", kIpSec, [](auto &m) { m.Loop.Drop = {2}; m.Loop.ForeignBefore = {2}; },
         kFailedValidation, 3, nullptr},
        {"flag missing (segmentation)", kIpSecTso, [](auto &m) { m.Security.NoIpSecFlag = true; }, kFailedValidation,
         1, "IpSec offload  along with TSo failure.\n"},
        {"segment lost", kIpSecTso, [](auto &m) { m.Loop.Drop = {3}; }, kFailedValidation, 4,
         "No packet received in TX checksum offload test.\n"},
        // A segment whose payload differs is not the one expected: the test waits for it until none comes.
        {"segment corrupted", kIpSecTso, [](auto &m) { m.Security.CorruptPayloadAt = 1; }, kFailedValidation, 1,
         "No packet received in TX checksum offload test.\n"},
        // A frame without room for the value in front of its layer-4 header fails; nothing is written outside it.
        {"malformed frame", kIpSecTso, [](auto &m) { m.Security.TruncateProtectedTo = 14; }, kFailedValidation, 1,
         "IpSec offload along with Tso failure.\n"},
    };
    for (const Case &c : cases) {
        Begin(3, c.Module);
        params_->PacketSize = 1400;
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(c.Slot), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_GE(Count(Written(), c.Line), 1u) << c.Name;
        }
        ExpectRestored(0, c.Name);
        VekEnableDebugPrint(0);
    }
}

TEST_F(SecurityOffload, IpSecBuffersRefused) {
    for (const UINT32 slot : {kIpSec, kIpSecTso}) {
        Begin(3, nullptr, VEK_OFFLOAD_IPV4_TX_CHECKSUM);
        params_->EnableOffloads = 0x5;
        const int offload_calls = module_.Calls[216];
        g_refused_size = TOSK_MAX_PACKET_SIZE;
        EXPECT_EQ(Run(slot), kNotEnoughSpace) << slot;
        g_refused_size = 0;
        EXPECT_EQ(Loop().Sent, 0u) << slot;
        EXPECT_EQ(module_.Calls[216], offload_calls) << slot;  // the offload set was never touched
        EXPECT_GE(Loop().Stops, 1) << slot;
        // Both leave the caller's set as given.
        EXPECT_TRUE(RecordAsGiven()) << slot;
    }
}

// ---- IPsec with segmentation --------------------------------------------------------------------------------------------

TEST_F(SecurityOffload, IpSecWithSegmentationChecksEverySegment) {
    struct Case {
        const char *Name;
        UINT32 Mss;
        UINT32 PacketSize;
        UINT64 Delivered;  // frames the loopback delivered
    };
    const Case cases[] = {
        {"three segments", 512, 1400, 4500},
        {"one segment", 1460, 600, 1500},
        {"not cut (no MSS)", 0, 600, 1500},
    };
    for (const Case &c : cases) {
        Begin(3, [&](vektest::TestModule &m) { m.TsoMss = c.Mss; }, VEK_OFFLOAD_IPV4_TX_CHECKSUM);
        params_->PacketSize = c.PacketSize;
        Console(kProgressMask);
        EXPECT_EQ(Run(kIpSecTso), VEK_SUCCESS) << c.Name;
        EXPECT_EQ(Loop().Sent, 1500u) << c.Name;
        EXPECT_EQ(Security().ProtectedReceived, c.Delivered) << c.Name;
        EXPECT_EQ(Count(Written(), "Starting IpSec  and TSO Support in HW test\n"), 1u) << c.Name;
        ExpectRestored(VEK_OFFLOAD_IPV4_TX_CHECKSUM, c.Name);
    }
}

// ---- MAC security ---------------------------------------------------------------------------------------------------------

TEST_F(SecurityOffload, MacSecPassesWithResetOrStart) {
    for (const BOOLEAN dont_reset : {FALSE, TRUE}) {
        Begin(3, nullptr, VEK_OFFLOAD_IPV4_TX_CHECKSUM);
        params_->DontResetAdapter = dont_reset;
        params_->EnableOffloads = 0x5;
        params_->PacketFormat = 0xFFFFFFFFFF060001ull;  // the public test's recipe: TCP over IPv4
        Console(kProgressMask);
        const int resets = Loop().Resets, starts = Loop().Starts;
        EXPECT_EQ(Run(kMacSec), VEK_SUCCESS);
        EXPECT_EQ(Loop().Sent, 100u);
        EXPECT_EQ(Loop().Resets - resets, dont_reset == TRUE ? 0 : 1);
        EXPECT_EQ(Loop().Starts - starts, dont_reset == TRUE ? 1 : 0);
        EXPECT_EQ(Count(Written(), "Starting MacSec Support in HW test\n"), 1u);
        EXPECT_EQ(Count(Written(), "Packet to be Tx'd: \n"), 100u);
        // The saved set is back; the caller's EnableOffloads is not the test's to change; the units stay on.
        EXPECT_EQ(OffloadSet(), static_cast<UINT32>(VEK_OFFLOAD_IPV4_TX_CHECKSUM));
        EXPECT_EQ(params_->EnableOffloads, 0x5u);
        EXPECT_EQ(module_.LastArgs[54], (std::vector<UINT64>{1}));
        EXPECT_EQ(module_.LastArgs[55], (std::vector<UINT64>{1}));
        EXPECT_EQ(module_.LastArgs[68], (std::vector<UINT64>{1}));
        EXPECT_EQ(module_.LastArgs[69], (std::vector<UINT64>{1}));
        EXPECT_FALSE(Loop().Started);
    }
}

TEST_F(SecurityOffload, MacSecFailures) {
    struct Case {
        const char *Name;
        Setup Module;
        VEK_STATUS Result;
        UINT64 Sent;
        const char *Line;
    };
    const Case cases[] = {
        {"flag missing", [](auto &m) { m.Security.NoMacSecFlag = true; }, kFailedValidation, 1,
         "HalVex offload failure.\n"},
        {"payload corrupted", [](auto &m) { m.Security.CorruptPayloadAt = 7; }, kFailedValidation, 8,
         "HalVex offload failure: Packet Match failed.\n"},
        {"frame lost", [](auto &m) { m.Loop.Drop = {0}; }, kFailedValidation, 1,
         "No packet received in Halvex offload test.\n"},
        {"foreign frame only", [](auto &m) { m.Loop.Drop = {3}; m.Loop.ForeignBefore = {3}; }, kFailedValidation, 4,
         nullptr},
    };
    for (const Case &c : cases) {
        Begin(3, c.Module);
        Console(0xFFFFFFFF);
        EXPECT_EQ(Run(kMacSec), c.Result) << c.Name;
        EXPECT_EQ(Loop().Sent, c.Sent) << c.Name;
        if (c.Line != nullptr) {
            EXPECT_EQ(Count(Written(), c.Line), 1u) << c.Name;
        }
        EXPECT_EQ(OffloadSet(), 0u) << c.Name;
        EXPECT_FALSE(Loop().Started) << c.Name;
        VekEnableDebugPrint(0);
    }
    Begin(3);
    g_refused_size = TOSK_MAX_PACKET_SIZE;
    EXPECT_EQ(Run(kMacSec), kNotEnoughSpace);
    g_refused_size = 0;
    EXPECT_EQ(Loop().Sent, 0u);
    EXPECT_EQ(OffloadSet(), 0u);
    EXPECT_GE(Loop().Stops, 1);
}

}  // namespace diag_tosk_offload_security_test
}  // namespace offloadtest
