// The offload and feature tests of the public interface on the recording back end: the record each hands its
// slot, compared field by field with the recipes as the interface gives them, the offload checks, the passes
// of the multi-pass tests and the congestion-notification receive test.
#include <cstdint>
#include <cstring>
#include <string>

#include "recording_fixture.h"
#include "vekoffload.h"

namespace diag_tosk_feature_wrappers_test {

namespace {

using recordtest::kAnswer;
using recordtest::kNotImplemented;
using recordtest::kNotSupported;
using recordtest::RecordingNode;

// The three header-tag offloads together. ORed onto kAllButCts they bring out the extra tagged
// passes of the multi-pass tests.
constexpr UINT32 kCts = VEK_OFFLOAD_CTS_L2 | VEK_OFFLOAD_CTS_L3 | VEK_OFFLOAD_SIA;
// The low 28 bits. With this mask alone a multi-pass test makes one untagged pass, so one expected
// record per test is enough.
constexpr UINT32 kAllButCts = 0x0FFFFFFF;

// ---- The recipes as the interface gives them ----------------------------------------------------------------------

TOSK_TXRX_PARAMETERS Cleared() {
    // memset rather than an initializer, so that padding bytes are zero too; ExpectRecord ends
    // with a memcmp over the whole record.
    TOSK_TXRX_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    return p;
}

// The base most recipes share: random data, payload and size, with sizes drawn between Min and
// Max. Whatever is not set here stays zero from Cleared, and the comparison checks those zeros as
// well.
TOSK_TXRX_PARAMETERS RecipeR(UINT32 Min, UINT32 Max) {
    TOSK_TXRX_PARAMETERS p = Cleared();
    p.PacketSize = 1008;
    p.ClearStatsCounts = TRUE;
    p.VerifyReceiveData = TRUE;
    p.PacketVerifyPercentage = 100;
    p.GenerateRandomPacketData = TRUE;
    p.GenerateRandomPayloadData = TRUE;
    p.GenerateRandomPacketSize = TRUE;
    p.ConfirmEveryTransmit = TRUE;
    p.MinRandomPacketSize = Min;
    p.MaxRandomPacketSize = Max;
    return p;
}

// Takes the record by value and returns the changed copy, so calls can be nested in the table. It
// overwrites these four fields whatever they held before.
TOSK_TXRX_PARAMETERS With(TOSK_TXRX_PARAMETERS P, UINT64 Packets, UINT64 Format, UINT32 Offloads, bool Broadcast) {
    P.PacketsToSend = Packets;
    P.PacketFormat = Format;
    P.EnableOffloads = Offloads;
    P.AcceptBroadcastPackets = Broadcast ? TRUE : FALSE;
    return P;
}

// Adds the error handling of the VLAN, port VLAN and coalescing recipes: a missing packet does not
// end the run, while a statistics error (threshold 1) or a descriptor write-back error does.
TOSK_TXRX_PARAMETERS StopsOnErrors(TOSK_TXRX_PARAMETERS P) {
    P.ContinueOnMissingPacket = TRUE;
    P.StopOnHwStatError = TRUE;
    P.StopOnDescWbError = TRUE;
    P.HwStatErrorThreshold = 1;
    return P;
}

constexpr UINT32 kMax = 1514;  // the test module's maximum packet size

// Built from Cleared and not from RecipeR, so nothing is random, nothing is verified and the size
// limits stay zero.
TOSK_TXRX_PARAMETERS WakeUp() {
    TOSK_TXRX_PARAMETERS p = Cleared();
    p.PacketSize = 1008;
    p.ClearStatsCounts = TRUE;
    p.AcceptBroadcastPackets = TRUE;
    return p;
}

// A fixed size of 1800 with random contents: GenerateRandomPacketSize and both size limits stay
// zero, and so does VerifyReceiveData. DontResetAdapter is set although the test itself resets the
// adapter once before the slot, which the loopback test below counts.
TOSK_TXRX_PARAMETERS Rsc() {
    TOSK_TXRX_PARAMETERS p = StopsOnErrors(Cleared());
    p.PacketSize = 1800;
    p.ClearStatsCounts = TRUE;
    p.GenerateRandomPacketData = TRUE;
    p.GenerateRandomPayloadData = TRUE;
    p.ConfirmEveryTransmit = TRUE;
    p.DontResetAdapter = TRUE;
    p.PacketFormat = 0xFFFFFFFFFF060001ull;
    p.EnableOffloads = 0x20000;
    return p;
}

using FeatureTest = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *, UINT32 *);

// One row drives three tests: the recipe comparison, the null-node and missing-slot checks, and
// the refusal when Required is taken away.
struct RecipeCase {
    const char *Name;
    FeatureTest Run;
    // Index of the slot in the recorder's Answers, Hooks and Queued. Some tests also branch on it:
    // 70 and 71 answer errors differently, and 85 accepts either of two offloads.
    UINT32 Slot;
    // Holds a single bit. A test that needs two offloads lists one here and has the other checked
    // separately, as IpSecTso does with TSO here and IPsec in the refusal test.
    UINT32 Required;  // an offload the test needs (0: none)
    TOSK_TXRX_PARAMETERS Expected;  // the record of the first pass
};

// The expected records hold for an adapter without header tags and with a maximum packet size of
// kMax. With all three tags, for example, RxChecksum sends 3500 packets a pass and not the 15000
// given here. Tuple and 5Tuple share slot 85 and one record.
const RecipeCase kRecipes[] = {
    {"Nfs", ToskTestNfsPacketIdentification, 58, 0, With(RecipeR(512, 4096), 0, 0, 0, false)},
    {"MultipleRxQueues", ToskTestMultipleRxQueues, 56, 0, With(RecipeR(64, 4096), 0, 0xFFFFFFFFFF030001ull, 0, false)},
    {"DceArbiters", ToskTestDceArbiters, 55, 0, With(RecipeR(64, 4096), 0, 0xFFFFFFFFFF030001ull, 0, false)},
    {"VMDq", ToskTestVMDqSupportInHw, 54, 0, With(RecipeR(64, 4096), 0, 0xFFFFFFFFFF190001ull, 0, false)},
    {"Vlan", ToskTestVlan, 52, 0, StopsOnErrors(With(RecipeR(64, kMax - 4), 0, 0xFFFFFFFFFF020001ull, 0, false))},
    {"VxlanFiltering", ToskTestVxlanFiltering, 92, 0, With(RecipeR(74, kMax), 0, 0, 0, true)},
    {"NvgreFiltering", ToskTestNvgreFiltering, 90, 0, With(RecipeR(74, kMax), 0, 0, 0, true)},
    {"VxlanOffload", ToskTestVxlanOffload, 93, 0, With(RecipeR(64, kMax), 15000, 0, 0, false)},
    {"NvgreOffload", ToskTestNvgreOffload, 91, 0, With(RecipeR(64, kMax), 15000, 0, 0, false)},
    {"FlowDirector", ToskTestFlowDirectorOffload, 89, VEK_OFFLOAD_FLOWDIRECTOR,
     With(RecipeR(74, kMax), 0, 0, 0x2000000, true)},
    {"Fcoe", ToskTestFcoeTxRxFeatures, 87, VEK_OFFLOAD_FCOE_TX_CRC, With(RecipeR(64, 1008), 0, 0, 0x800000, true)},
    {"TimeSync", ToskTestTimeSyncOffload, 68, VEK_OFFLOAD_TIMESYNC, With(RecipeR(64, 1400), 0, 0, 0x10000, false)},
    {"IpSec", ToskTestIpSecOffload, 62, VEK_OFFLOAD_IPSEC, With(RecipeR(91, 1842), 0, 0, 0, false)},
    {"IpSecTso", ToskTestIpSecTsoOffload, 63, VEK_OFFLOAD_TSO, With(RecipeR(91, 1842), 0, 0, 0, false)},
    {"MacSec", ToskTestMacSecOffload, 61, VEK_OFFLOAD_MACSEC,
     With(RecipeR(64, 1842), 0, 0xFFFFFFFFFF060001ull, 0, false)},
    {"BcnTx", ToskTestBcnTx, 66, VEK_OFFLOAD_CMTAG, With(RecipeR(64, 1842), 0, 0, 0x80000, false)},
    {"Rss", ToskTestRss, 86, VEK_OFFLOAD_RSS, With(RecipeR(74, kMax), 0, 0, 0x1000000, false)},
    {"RxChecksum", ToskTestRxChecksumOffload, 57, 0, With(RecipeR(64, kMax), 15000, 0xFFFFFFFFFF1F0001ull, 0x10, false)},
    {"TxChecksum", ToskTestTxChecksumOffload, 51, 0, With(RecipeR(64, kMax), 15000, 0, 1, false)},
    {"SctpTx", ToskTestSctpTxCrcOffload, 70, VEK_OFFLOAD_SCTP_TX_CHECKSUM, With(RecipeR(64, 1008), 0, 0, 0x200000, true)},
    {"SctpRx", ToskTestSctpRxCrcOffload, 71, VEK_OFFLOAD_SCTP_RX_CHECKSUM, With(RecipeR(64, 1008), 0, 0, 0x400000, true)},
    {"Rsc", ToskTestRscOffload, 73, VEK_OFFLOAD_RSC, Rsc()},
    {"Tuple", ToskTestTupleOffload, 85, VEK_OFFLOAD_TUPLE, With(RecipeR(74, kMax), 0, 0, 0x4000000, false)},
    {"5Tuple", ToskTest5TupleOffload, 85, VEK_OFFLOAD_TUPLE, With(RecipeR(74, kMax), 0, 0, 0x4000000, false)},
};

// Field by field, so that a difference names the field.
void ExpectRecord(const TOSK_TXRX_PARAMETERS &Got, const TOSK_TXRX_PARAMETERS &Want, const std::string &Case) {
// The macro stringizes the field name into the failure message. EXPECT and not ASSERT, so one run
// reports every field that differs.
#define FIELD(f) EXPECT_EQ(Got.f, Want.f) << Case << ": " #f
    // The list is kept by hand. A field added to the structure but not here is still caught by the
    // memcmp below, only without its name.
    FIELD(PacketCountLimit); FIELD(PacketsToSend); FIELD(PacketsToReceive); FIELD(UseTxDescriptor); FIELD(PacketSize);
    FIELD(MinRandomPacketSize); FIELD(MaxRandomPacketSize); FIELD(HwStatErrorThreshold);
    FIELD(PacketPacingMicrosecondValue); FIELD(TxQueueNumber); FIELD(RxQueueNumber); FIELD(EnableOffloads);
    FIELD(PacketFormat); FIELD(PacketVerifyPercentage); FIELD(ClearStatsCounts); FIELD(StopOnDescWbError);
    FIELD(ConfirmEveryTransmit); FIELD(DontResetAdapter); FIELD(DontStartAdapter); FIELD(ContinueOnMissingPacket);
    FIELD(AcceptBroadcastPackets); FIELD(GenerateRandomPacketData); FIELD(GenerateRandomPayloadData);
    FIELD(GenerateRandomPacketSize); FIELD(StopOnHwStatError); FIELD(VerifyReceiveData);
#undef FIELD
    // Also covers padding and any field not listed above, so Want has to start from Cleared.
    EXPECT_EQ(std::memcmp(&Got, &Want, sizeof(Got)), 0) << Case << ": the whole record";
}

// Gives every feature test an adapter that supports all offloads but the header tags; a test that
// needs another set calls Offloads again.
class FeatureTests : public RecordingNode {
  public:
    void SetUp() override {
        // The base set-up comes first, because Offloads uses module_ and node_.
        RecordingNode::SetUp();
        Offloads(kAllButCts);
    }
    // Changes what the module reports and then initializes the capabilities again, so that the
    // library takes up the new mask. The ASSERT leaves only this helper: the calling test goes on
    // after a failure here.
    void Offloads(UINT32 Supported) {
        module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(Supported);
        ASSERT_EQ(VekInitializeOffloadCapabilities(node_->AdapterHandle), VEK_SUCCESS);
    }
    // Lets a test see whether the offload mode was put back after a hook changed it.
    UINT32 Mode() { return static_cast<UINT32>(VekGetOffloadMode(node_->AdapterHandle)); }
};

TEST_F(FeatureTests, EachTestHandsItsSlotItsRecipe) {
    VEK_LINK_SETTINGS settings{};
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    for (const RecipeCase &c : kRecipes) {
        Fill();
        // Starts at 1 so that the clearing of the flag can be seen.
        UINT32 stop = 1;
        // The slot answers with kAnswer, so getting kAnswer back shows that the slot's own status
        // is returned.
        Rec().Answers[c.Slot] = kAnswer;
        EXPECT_EQ(c.Run(node_, &settings, &stop), kAnswer) << c.Name;
        ASSERT_EQ(Rec().Count(c.Slot), 1u) << c.Name;
        const vektest::RecordedCall call = Rec().Of(c.Slot)[0];
        ASSERT_TRUE(call.HasParams) << c.Name;
        ExpectRecord(call.Params, c.Expected, c.Name);
        // The caller's link settings and stop flag are passed on; the flag starts cleared.
        EXPECT_EQ(call.Args[1], reinterpret_cast<uintptr_t>(&settings)) << c.Name;
        EXPECT_EQ(call.Args[2], reinterpret_cast<uintptr_t>(&stop)) << c.Name;
        EXPECT_EQ(stop, 0u) << c.Name;
    }
}

// These signatures do not fit FeatureTest: the wake-up test takes no link settings, and the port
// VLAN test takes a number in their place. So they cannot be rows of kRecipes.
TEST_F(FeatureTests, TheThreeTestsWithTheirOwnShape) {
    UINT32 stop = 1;
    Rec().Answers[69] = kAnswer;
    EXPECT_EQ(ToskTestWakeUpFilters(node_, &stop), kAnswer);
    ASSERT_EQ(Rec().Count(69), 1u);
    ExpectRecord(Rec().Of(69)[0].Params, WakeUp(), "WakeUp");
    EXPECT_EQ(Rec().Of(69)[0].Args[1], 0u) << "no link settings";
    // A null stop flag is refused before the slot is reached; the count below stays at 1 from the
    // call above.
    EXPECT_EQ(ToskTestWakeUpFilters(node_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Rec().Count(69), 1u);

    Fill();
    Rec().Answers[53] = kAnswer;
    EXPECT_EQ(ToskTestPortVlan(node_, 0x77, &stop), kAnswer);
    ASSERT_EQ(Rec().Count(53), 1u);
    // The same record as the Vlan row, with sizes from 64 to 1514 - 4 = 1510.
    ExpectRecord(Rec().Of(53)[0].Params,
                 StopsOnErrors(With(RecipeR(64, kMax - 4), 0, 0xFFFFFFFFFF020001ull, 0, false)), "PortVlan");
    // The second argument carries the VLAN number here, where the other tests hand over the link
    // settings.
    EXPECT_EQ(Rec().Of(53)[0].Args[1], 0x77u);
}

TEST_F(FeatureTests, ANullNodeAndAMissingSlot) {
    UINT32 stop = 0;
    for (const RecipeCase &c : kRecipes) {
        Fill();
        // The two SCTP tests answer a null node with kNotImplemented, where the others give
        // VEK_INVALID_PARAMETER.
        const bool sctp = c.Slot == 70 || c.Slot == 71;
        EXPECT_EQ(c.Run(nullptr, nullptr, &stop), sctp ? kNotImplemented : VEK_INVALID_PARAMETER) << c.Name;
        // The slot is cleared after Fill, and the node is valid in the next call, so the empty
        // slot is what gets reported.
        vektest::ClearSlot(node_, c.Slot);
        EXPECT_EQ(c.Run(node_, nullptr, &stop), kNotImplemented) << c.Name;
        EXPECT_TRUE(Rec().Of(c.Slot).empty()) << c.Name;
    }
    // A valid node with a null stop flag: the SCTP tests give kNotImplemented here as well, unlike
    // the wake-up test.
    EXPECT_EQ(ToskTestSctpTxCrcOffload(node_, nullptr, nullptr), kNotImplemented);
    EXPECT_EQ(ToskTestSctpRxCrcOffload(node_, nullptr, nullptr), kNotImplemented);
    EXPECT_EQ(ToskTestPortVlan(nullptr, 0, &stop), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskTestWakeUpFilters(nullptr, &stop), VEK_INVALID_PARAMETER);
}

TEST_F(FeatureTests, AMissingOffloadIsRefusedBeforeTheSlot) {
    for (const RecipeCase &c : kRecipes) {
        // With no required offload there is nothing to take away.
        if (c.Required == 0) continue;
        Offloads(kAllButCts & ~c.Required);
        // Either tuple offload is enough for slot 85, so both have to go before the test refuses.
        if (c.Slot == 85) Offloads(kAllButCts & ~(VEK_OFFLOAD_TUPLE | VEK_OFFLOAD_5TUPLE));
        Fill();
        UINT32 stop = 0;
        // Read after Offloads and Fill, so that adapter calls made by the set-up do not count
        // against the test.
        const int calls = AdapterCalls();
        const bool sctp = c.Slot == 70 || c.Slot == 71;
        EXPECT_EQ(c.Run(node_, nullptr, &stop), sctp ? kNotImplemented : kNotSupported) << c.Name;
        EXPECT_TRUE(Rec().Of(c.Slot).empty()) << c.Name;
        EXPECT_EQ(AdapterCalls(), calls) << c.Name << ": nothing touched";
    }
    // IPsec with TSO needs both.
    Offloads(kAllButCts & ~VEK_OFFLOAD_IPSEC);
    Fill();
    UINT32 stop = 0;
    EXPECT_EQ(ToskTestIpSecTsoOffload(node_, nullptr, &stop), kNotSupported);
    // The tuple test runs with only the 5-tuple offload.
    Offloads(kAllButCts & ~VEK_OFFLOAD_TUPLE);
    Fill();
    EXPECT_EQ(ToskTestTupleOffload(node_, nullptr, &stop), VEK_SUCCESS);
    EXPECT_EQ(Rec().Count(85), 1u);
}

TEST_F(FeatureTests, RscAndTupleUseTheFamilyDefaultsInTheNodesLoopback) {
    // Slot 73 is the coalescing test and slot 85 the tuple test. Both are given null link settings
    // and have to build their own.
    for (UINT32 slot : {73u, 85u}) {
        Fill();
        node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_PHY;
        // Slot 9 receives a settings structure to fill in, passed as an integer in Args[0]. The
        // hook writes a speed into it, and finding that speed in the settings of the tested slot
        // shows that they came from slot 9.
        Rec().Hooks[9] = [](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &Call) {
            auto *settings = reinterpret_cast<VEK_LINK_SETTINGS *>(static_cast<uintptr_t>(Call.Args[0]));
            settings->AutoNegAdvertisedSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL;
        };
        UINT32 stop = 0;
        // Resets is a running count, so the test compares the difference.
        const int resets = Loop().Resets;
        if (slot == 73) ToskTestRscOffload(node_, nullptr, &stop);
        else ToskTestTupleOffload(node_, nullptr, &stop);
        ASSERT_EQ(Rec().Count(slot), 1u);
        const vektest::RecordedCall call = Rec().Of(slot)[0];
        // The contents are read from the recorder's copy, since the structure behind Args[1] may
        // be gone once the test has returned.
        ASSERT_TRUE(call.HasLinkSettings) << slot;
        EXPECT_EQ(call.LinkSettings.LoopbackMode, VEK_LOOPBACK_MODE_PHY) << slot;
        EXPECT_EQ(call.LinkSettings.AutoNegAdvertisedSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL) << slot;
        // Only the coalescing test resets the adapter first.
        EXPECT_EQ(Loop().Resets - resets, slot == 73 ? 1 : 0) << slot;
    }
    // Other tests pass a missing link settings on as it is.
    Fill();
    UINT32 stop = 0;
    ToskTestVlan(node_, nullptr, &stop);
    EXPECT_EQ(Rec().Of(52)[0].Args[1], 0u);
}

// ---- Passes ------------------------------------------------------------------------------------------------------------

TEST_F(FeatureTests, ReceiveChecksumRunsFourPassesOfThe3500WithEveryHeaderTag) {
    Offloads(kAllButCts | kCts);
    Fill();
    UINT32 stop = 0;
    // The same value comes back from MaskOf below as eight hex digits, "00100000".
    Console(0x100000);
    EXPECT_EQ(ToskTestRxChecksumOffload(node_, nullptr, &stop), VEK_SUCCESS);
    const auto calls = Rec().Of(57);
    ASSERT_EQ(calls.size(), 4u);
    // The first format and offload are those of the single pass; each header tag then has its own
    // pair, in the order CTS L2, CTS L3, SIA.
    const UINT64 formats[] = {0xFFFFFFFFFF1F0001ull, 0xFFFFFFFFFF2D0001ull, 0xFFFFFFFFFF2E0001ull, 0xFFFFFFFFFF2F0001ull};
    const UINT32 offloads[] = {0x10, 0x10000000, 0x20000000, 0x40000000};
    for (size_t i = 0; i < 4; ++i) {
        // Four passes of 3500 make 14000 packets, against 15000 in the single pass.
        EXPECT_EQ(calls[i].Params.PacketsToSend, 3500u) << i;
        EXPECT_EQ(calls[i].Params.PacketFormat, formats[i]) << i;
        EXPECT_EQ(calls[i].Params.EnableOffloads, offloads[i]) << i;
    }
    for (const char *line : {"Testing IPV4 RX checksum offload.....\n", "Testing CTSL2 IPV4 RX checksum offload.....\n",
                             "Testing CTSL3 IPV4 RX checksum offload.....\n", "Testing SIA IPV4 RX checksum offload.....\n"}) {
        EXPECT_EQ(MaskOf(line), "00100000") << line;
    }
    // Without CTS L3: one pass of 15000.
    Offloads(kAllButCts | VEK_OFFLOAD_CTS_L2 | VEK_OFFLOAD_SIA);
    Fill();
    ToskTestRxChecksumOffload(node_, nullptr, &stop);
    ASSERT_EQ(Rec().Count(57), 1u);
    EXPECT_EQ(Rec().Of(57)[0].Params.PacketsToSend, 15000u);
    // The first failing pass ends the test.
    Offloads(kAllButCts | kCts);
    Fill();
    // Queued answers are used up one per call. The second pass fails, so the third and fourth are
    // not made and the count is 2.
    Rec().Queued[57] = {0, kAnswer, 0, 0};
    EXPECT_EQ(ToskTestRxChecksumOffload(node_, nullptr, &stop), kAnswer);
    EXPECT_EQ(Rec().Count(57), 2u);
}

TEST_F(FeatureTests, TransmitChecksumPassesLeaveTheFormatAndRestoreTheOffloadMode) {
    Offloads(kAllButCts | kCts);
    const UINT32 offloads[] = {1, 0x10000000, 0x20000000, 0x40000000};
    // -1 means no failing pass; 2 is the index of the failing one, so that run ends after three
    // calls.
    for (const auto &failing : {-1, 2}) {
        Fill();
        ASSERT_EQ(VekSetOffloadMode(node_->AdapterHandle, VEK_OFFLOAD_IPV4_RX_CHECKSUM), VEK_SUCCESS);
        // Each pass leaves another mode behind, so the final check can only hold if the test puts
        // the saved one back.
        Rec().Hooks[51] = [this](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &) {
            VekSetOffloadMode(node_->AdapterHandle, VEK_OFFLOAD_MACSEC);
        };
        if (failing >= 0) Rec().Queued[51] = {0, 0, kAnswer};
        UINT32 stop = 0;
        EXPECT_EQ(ToskTestTxChecksumOffload(node_, nullptr, &stop), failing < 0 ? VEK_SUCCESS : kAnswer);
        const auto calls = Rec().Of(51);
        ASSERT_EQ(calls.size(), failing < 0 ? 4u : 3u);
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].Params.EnableOffloads, offloads[i]);
            // Unlike the receive test, the packet format stays 0 in every pass.
            EXPECT_EQ(calls[i].Params.PacketFormat, 0u);
        }
        EXPECT_EQ(Mode(), static_cast<UINT32>(VEK_OFFLOAD_IPV4_RX_CHECKSUM)) << "saved mode back";
    }
}

TEST_F(FeatureTests, TunnelOffloadsRestoreTheOffloadMode) {
    // The slot answers with a failure, so this shows the mode is restored on the failing path too.
    for (FeatureTest test : {ToskTestVxlanOffload, ToskTestNvgreOffload}) {
        Fill();
        ASSERT_EQ(VekSetOffloadMode(node_->AdapterHandle, VEK_OFFLOAD_IPV4_RX_CHECKSUM), VEK_SUCCESS);
        // Each test uses only one of the two slots; preparing both saves matching test to slot.
        for (UINT32 slot : {91u, 93u}) {
            Rec().Hooks[slot] = [this](TOSK_ADAPTER_NODE *, const vektest::RecordedCall &) {
                VekSetOffloadMode(node_->AdapterHandle, VEK_OFFLOAD_MACSEC);
            };
            Rec().Answers[slot] = kAnswer;
        }
        UINT32 stop = 0;
        EXPECT_EQ(test(node_, nullptr, &stop), kAnswer);
        EXPECT_EQ(Mode(), static_cast<UINT32>(VEK_OFFLOAD_IPV4_RX_CHECKSUM));
    }
}

TEST_F(FeatureTests, RssRunsAPassForEachHeaderTagTheAdapterHas) {
    // Each tag is judged by itself here, where receive checksum wants all three. The tag bit is
    // ORed onto the RSS bit: 0x1000000 with 0x40000000 gives 0x41000000.
    const struct {
        UINT32 tags;
        std::vector<UINT32> offloads;
    } cases[] = {
        {0, {0x1000000}},
        {VEK_OFFLOAD_SIA, {0x1000000, 0x41000000}},
        {kCts, {0x1000000, 0x11000000, 0x21000000, 0x41000000}},
        {VEK_OFFLOAD_CTS_L3, {0x1000000, 0x21000000}},
    };
    for (const auto &c : cases) {
        Offloads(kAllButCts | c.tags);
        Fill();
        UINT32 stop = 0;
        Console(0x100000);
        EXPECT_EQ(ToskTestRss(node_, nullptr, &stop), VEK_SUCCESS);
        const auto calls = Rec().Of(86);
        ASSERT_EQ(calls.size(), c.offloads.size()) << c.tags;
        for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].Params.EnableOffloads, c.offloads[i]) << c.tags;
        EXPECT_EQ(MaskOf("Testing RSS offload.....\n"), "00100000");
    }
}

TEST_F(FeatureTests, SctpPassesNeedCtsL2AndSia) {
    // Each tagged pass ORs its tag onto the SCTP bit, as in 0x200000 with 0x10000000 giving
    // 0x10200000. Transmit lists two lines for its three passes, receive lists three.
    const struct {
        FeatureTest run;
        UINT32 slot;
        std::vector<UINT32> offloads;
        std::vector<const char *> lines;
    } cases[] = {
        {ToskTestSctpTxCrcOffload, 70, {0x200000, 0x10200000, 0x40200000},
         {"Testing SCTP IPV4 Tx checksum offload.....\n", "Testing CTSL2 SCTP IPV4 Tx checksum offload.....\n"}},
        {ToskTestSctpRxCrcOffload, 71, {0x400000, 0x10400000, 0x40400000},
         {"Testing SCTP IPV4 RX checksum offload.....\n", "Testing CTSL2 SCTP IPV4 RX checksum offload.....\n",
          "Testing SIA SCTP IPV4 RX checksum offload.....\n"}},
    };
    for (const auto &c : cases) {
        // CTS L3 is left out on purpose: the three passes do not depend on it.
        Offloads(kAllButCts | VEK_OFFLOAD_CTS_L2 | VEK_OFFLOAD_SIA);
        Fill();
        UINT32 stop = 0;
        Console(0x100000);
        EXPECT_EQ(c.run(node_, nullptr, &stop), VEK_SUCCESS);
        const auto calls = Rec().Of(c.slot);
        ASSERT_EQ(calls.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].Params.EnableOffloads, c.offloads[i]);
        for (const char *line : c.lines) EXPECT_EQ(MaskOf(line), "00100000") << line;
        // The tagged lines contain the same words, so this counts them all and fails if a line is
        // written beyond those listed.
        EXPECT_EQ(Count(Written(), "SCTP IPV4"), c.lines.size());
        // SIA without CTS L2 gives only the untagged pass; the SIA pass does not run on its own.
        Offloads(kAllButCts | VEK_OFFLOAD_SIA);
        Fill();
        c.run(node_, nullptr, &stop);
        EXPECT_EQ(Rec().Count(c.slot), 1u);
    }
}

// ---- Sizes that follow the adapter ------------------------------------------------------------------------------------

TEST_F(FeatureTests, TheMaximumStaysBetweenTheMinimumAnd16384) {
    // For 70, VXLAN filtering is raised to its minimum of 74, while VLAN gets 70 - 4 = 66. For 0
    // the subtraction must not wrap round to a huge unsigned value, which would end at 16384 and
    // not at 64. 16388 - 4 lands exactly on the upper limit.
    const struct {
        UINT32 adapter;
        UINT32 to_max;      // VXLAN filtering: 74 to max
        UINT32 less_four;   // VLAN: 64 to max - 4
    } cases[] = {{1514, 1514, 1510}, {0, 74, 64}, {66, 74, 64}, {70, 74, 66}, {20000, 16384, 16384}, {16388, 16384, 16384}};
    for (const auto &c : cases) {
        // The callback sets up the module for the restarted node. It sets the offloads again along
        // with the size.
        Restart([&](vektest::TestModule &m) {
            m.MaxPacketSize = c.adapter;
            m.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(kAllButCts);
        });
        UINT32 stop = 0;
        ToskTestVxlanFiltering(node_, nullptr, &stop);
        ToskTestVlan(node_, nullptr, &stop);
        ASSERT_EQ(Rec().Count(92), 1u);
        ASSERT_EQ(Rec().Count(52), 1u);
        EXPECT_EQ(Rec().Of(92)[0].Params.MaxRandomPacketSize, c.to_max) << c.adapter;
        EXPECT_EQ(Rec().Of(52)[0].Params.MaxRandomPacketSize, c.less_four) << c.adapter;
        // The random range must never be inverted, even for an adapter that reports 0.
        EXPECT_LE(Rec().Of(52)[0].Params.MinRandomPacketSize, Rec().Of(52)[0].Params.MaxRandomPacketSize);
    }
}

// ---- The congestion-notification receive test ---------------------------------------------------------------------

int g_eth2_calls = 0;
VEK_STATUS g_eth2_answer = VEK_SUCCESS;
VEK_STATUS Eth2Filter(VEK_ADAPTER_HANDLE, UINT8, UINT8, UINT16, BOOLEAN) {
    ++g_eth2_calls;
    return g_eth2_answer;
}

// Adds a working Ethernet-type receive filter, which the congestion-notification test asks for
// before it runs any pass.
class BcnRx : public FeatureTests {
  public:
    void SetUp() override {
        FeatureTests::SetUp();
        // Globals outlive a test, so both are set back each time.
        g_eth2_calls = 0;
        g_eth2_answer = VEK_SUCCESS;
        // Installed after the base set-up, which provides node_.
        node_->AdapterHandle->NdiFunctions.VekFuncEnableEth2FilterRx = Eth2Filter;
    }
};

TEST_F(BcnRx, ALargerModeRunsEveryFilterAndStopsTheAdapterOnce) {
    UINT32 stop = 1;
    const int stops = Loop().Stops;
    std::vector<UINT32> statuses;
    // The status is noted inside the slot, because it is back to 0 once the test returns.
    Rec().Hooks[65] = [&](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) { statuses.push_back(Node->CurrentTestStatus); };
    EXPECT_EQ(ToskTestBcnRx(node_, nullptr, 2, &stop), VEK_SUCCESS);
    EXPECT_EQ(stop, 0u);
    const auto calls = Rec().Of(65);
    ASSERT_EQ(calls.size(), 8u);
    // For this slot the second argument is the filter number, 0 to 7, and not the link settings.
    for (UINT32 i = 0; i < 8; ++i) EXPECT_EQ(calls[i].Args[1], i);
    // Round brackets matter: eight entries of value 1, one for each pass.
    EXPECT_EQ(statuses, std::vector<UINT32>(8, 1));
    EXPECT_EQ(node_->CurrentTestStatus, 0u);
    // One stop for the whole run, not one per pass.
    EXPECT_EQ(Loop().Stops - stops, 1);
    // Built from Cleared: one packet of fixed size 60, with nothing random and no verification.
    TOSK_TXRX_PARAMETERS want = Cleared();
    want.PacketCountLimit = 100;
    want.PacketsToSend = 1;
    want.PacketsToReceive = 1;
    want.PacketSize = 60;
    want.ClearStatsCounts = TRUE;
    want.ConfirmEveryTransmit = TRUE;
    want.PacketFormat = 0xFFFFFFFFFF020000ull;
    ExpectRecord(calls[0].Params, want, "BcnRx");
}

TEST_F(BcnRx, ModeOneOrLessRunsFilterFour) {
    // Both values give a single pass, with filter 4.
    for (UINT32 mode : {0u, 1u}) {
        Fill();
        UINT32 stop = 0;
        ToskTestBcnRx(node_, nullptr, mode, &stop);
        ASSERT_EQ(Rec().Count(65), 1u);
        EXPECT_EQ(Rec().Of(65)[0].Args[1], 4u);
    }
}

TEST_F(BcnRx, AFailedFilterFollowedByAGoodOneFails) {
    UINT32 stop = 0;
    // Only the fourth pass fails. The four good ones after it must neither be skipped nor
    // overwrite the failure.
    Rec().Queued[65] = {0, 0, 0, kAnswer, 0, 0, 0, 0};
    EXPECT_EQ(ToskTestBcnRx(node_, nullptr, 2, &stop), kAnswer);
    EXPECT_EQ(Rec().Count(65), 8u) << "every pass runs";
    Fill();
    // Two different failures, so that the result shows which one is kept: the earlier, kAnswer +
    // 1.
    Rec().Queued[65] = {0, kAnswer + 1, 0, kAnswer, 0, 0, 0, 0};
    EXPECT_EQ(ToskTestBcnRx(node_, nullptr, 2, &stop), kAnswer + 1) << "the first failure";
}

TEST_F(BcnRx, WithoutTheReceiveFilterNothingRuns) {
    g_eth2_answer = kNotImplemented;
    UINT32 stop = 0;
    const int resets = Loop().Resets;
    EXPECT_EQ(ToskTestBcnRx(node_, nullptr, 2, &stop), kNotImplemented);
    // The filter is tried once; its failure is returned before any pass or adapter reset.
    EXPECT_EQ(g_eth2_calls, 1);
    EXPECT_EQ(Rec().Count(65), 0u);
    EXPECT_EQ(Loop().Resets, resets);
    EXPECT_EQ(ToskTestBcnRx(nullptr, nullptr, 2, &stop), VEK_INVALID_PARAMETER);
    // The filter works again, so the cleared slot is the only reason left for kNotImplemented.
    g_eth2_answer = VEK_SUCCESS;
    vektest::ClearSlot(node_, 65);
    EXPECT_EQ(ToskTestBcnRx(node_, nullptr, 2, &stop), kNotImplemented);
}

TEST_F(BcnRx, WithoutLinkSettingsEachPassPutsTheNodesLoopbackOnAndBack) {
    // The node's default and the module's present loopback differ, so both the switch and the
    // return can be seen.
    node_->DefaultLoopbackMode = VEK_LOOPBACK_MODE_MAC;
    module_.LinkSettings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    std::vector<UINT32> during;
    // Reads the settings while the pass is running; after the test they are already back.
    Rec().Hooks[65] = [&](TOSK_ADAPTER_NODE *Node, const vektest::RecordedCall &) {
        VEK_LINK_SETTINGS s{};
        s.Size = sizeof(s);
        VekGetLinkSettings(Node->AdapterHandle, &s);
        during.push_back(s.LoopbackMode);
    };
    UINT32 stop = 0;
    // Mode 1 gives a single pass, so one entry is expected in during.
    ToskTestBcnRx(node_, nullptr, 1, &stop);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0], static_cast<UINT32>(VEK_LOOPBACK_MODE_MAC));
    VEK_LINK_SETTINGS after{};
    after.Size = sizeof(after);
    VekGetLinkSettings(node_->AdapterHandle, &after);
    EXPECT_EQ(after.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
}

}  // namespace

}  // namespace diag_tosk_feature_wrappers_test
