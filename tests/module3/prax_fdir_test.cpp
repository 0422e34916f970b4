// The flow director of the 10 Gb controllers: the shared code's two hashes against the test's own computation of
// their definition, the field masks and command words, the packet-buffer sizing of its set-up, and the adapter
// layer's filters steering frames in MAC loopback on the simulated second-generation card (signature and perfect
// filters, the drop queue, removal, statistics), with the faults mended on the way.
#include <gtest/gtest.h>

#include "prax_pair_fixture.h"
#include "prax_tunnel_frames.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flow_director.h"
#include "m402.h"
#include "module3.h"
#include "prax_api.h"
#include "reftoeplitz.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vekoffload.h"
#include "vektxrx.h"

namespace module3_prax_fdir_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kRingFlags = 0xE0000000;
constexpr UINT32 kFilterCount = 8191;
constexpr UINT32 kFdirCtrl = 0xEE00, kFdirHash = 0xEE28, kFdirCmd = 0xEE2C, kFdirUstat = 0xEE4C,
                 kFdirMatch = 0xEE54, kFdirMiss = 0xEE58, kFdirM = 0xEE70;

// ---- The hashes as their definition states them, bit by bit ----------------------------------------------------

UINT32 Bswap(UINT32 V) { return V >> 24 | (V >> 8 & 0xFF00) | (V << 8 & 0xFF0000) | V << 24; }
UINT32 Rot16(UINT32 V) { return V >> 16 | V << 16; }
UINT32 Keyed(UINT32 Key, UINT32 Lo, UINT32 Hi) {
    UINT32 hash = 0;
    for (int n = 15; n >= 0; --n) {
        if (Key & (1u << n)) hash ^= Lo >> n;
        if (Key & (1u << (n + 16))) hash ^= Hi >> n;
    }
    return hash;
}
UINT32 SignatureHash(UINT32 Input, UINT32 Common) {
    const UINT32 i = Bswap(Input), c = Bswap(Common);
    const UINT32 hi = c ^ i ^ (i >> 16), lo = Rot16(c) ^ i ^ (i << 16);
    return (Keyed(0x174D3614, lo, hi) & 0x7FFF) << 16 | (Keyed(0x3DAD14E2, lo, hi) & 0x7FFF);
}
UINT32 PerfectBucket(const std::array<UINT32, 14> &Words) {
    const UINT32 flow = Bswap(Words[0]);
    UINT32 x = 0;
    for (int i = 1; i < 14; ++i) x ^= Words[i];
    const UINT32 hd = Bswap(x);
    return Keyed(0x3DAD14E2, flow ^ (flow << 16) ^ Rot16(hd), flow ^ (flow >> 16) ^ hd) & 0x1FFF;
}

// An IPv4 flow as the test frames carry it and the filter records name it (host order).
struct Flow {
    UINT32 Source, Destination;
    UINT16 SourcePort, DestinationPort;
    UINT8 Protocol;  // 6 TCP, 17 UDP
};

// The record words of a flow, as the driver's record lays the bytes out: flow type, addresses, ports, flexible
// word (the frame's EtherType, 0x0800, at the offset the set-up programs).
std::array<UINT32, 14> RecordWords(const Flow &F, UINT8 FlowType, UINT16 Flex) {
    std::array<UINT8, 56> r{};
    r[1] = FlowType;
    const UINT8 dst[4] = {UINT8(F.Destination >> 24), UINT8(F.Destination >> 16), UINT8(F.Destination >> 8), UINT8(F.Destination)};
    const UINT8 src[4] = {UINT8(F.Source >> 24), UINT8(F.Source >> 16), UINT8(F.Source >> 8), UINT8(F.Source)};
    std::memcpy(&r[4], dst, 4);
    std::memcpy(&r[20], src, 4);
    r[48] = UINT8(F.SourcePort >> 8), r[49] = UINT8(F.SourcePort);
    r[50] = UINT8(F.DestinationPort >> 8), r[51] = UINT8(F.DestinationPort);
    r[52] = UINT8(Flex >> 8), r[53] = UINT8(Flex);
    std::array<UINT32, 14> w{};
    for (int i = 0; i < 14; ++i) w[i] = r[4 * i] | r[4 * i + 1] << 8 | r[4 * i + 2] << 16 | UINT32{r[4 * i + 3]} << 24;
    return w;
}

std::vector<UINT8> FlowFrame(const Flow &F) {
    std::vector<UINT8> frame(80, 0);
    const UINT8 destination[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66}, source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(frame.data(), destination, 6);
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = 0x08;
    UINT8 *ip = frame.data() + 14;
    ip[0] = 0x45;
    ip[3] = 66;  // total length
    ip[8] = 64;
    ip[9] = F.Protocol;
    for (int i = 0; i < 4; ++i) {
        ip[12 + i] = UINT8(F.Source >> (24 - 8 * i));
        ip[16 + i] = UINT8(F.Destination >> (24 - 8 * i));
    }
    UINT8 *l4 = ip + 20;
    l4[0] = UINT8(F.SourcePort >> 8), l4[1] = UINT8(F.SourcePort);
    l4[2] = UINT8(F.DestinationPort >> 8), l4[3] = UINT8(F.DestinationPort);
    return frame;
}

VEK_FLOWDIRECTOR_FILTER_INFO Filter(const Flow &F, UINT8 Queue, bool Disable = false) {
    VEK_FLOWDIRECTOR_FILTER_INFO filter;
    std::memset(static_cast<void *>(&filter), 0, sizeof filter);
    filter.FlowId.SourceIp[3] = F.Source;
    filter.FlowId.DestIp[3] = F.Destination;
    filter.FlowId.SourcePort = F.SourcePort;
    filter.FlowId.DestPort = F.DestinationPort;
    filter.FlowId.FlexBytes = 0x0800;
    filter.FlowId.FlowType = F.Protocol == 6 ? 0 : 1;  // the core's TCP and UDP
    filter.RxQueue = Queue;
    filter.QueueEnable = TRUE;
    filter.Disable = Disable ? TRUE : FALSE;
    return filter;
}

class PraxFdir : public praxtest::PraxPair {
  protected:
    // The card in MAC loopback, both units on, promiscuous, with rings for `Queues` (by default the queues the
    // filters name).
    VEK_ADAPTER_HANDLE OpenLooped(const std::string &Extra = "", const std::string &Model = "m402",
                                  const std::string &Id = "0x4A9C",
                                  const std::vector<UINT32> &Queues = {2u, 3u, 4u, 5u, 0u}) {
        LoadPair(Model, Id, Extra);
        VEK_ADAPTER_HANDLE handle = OpenFirst(kRingFlags);
        if (handle == nullptr) return nullptr;
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        _VekPraxApplyMacLoopbackMode(handle);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        EXPECT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(7)), VEK_SUCCESS);
        for (UINT32 q : Queues) EXPECT_EQ(VekSetCurrentRxQueue(handle, q), VEK_SUCCESS);
        return handle;
    }
    // The set-up over filter records; records past those given are disabled.
    static VEK_STATUS SetUp(VEK_ADAPTER_HANDLE Handle, const std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> &Given,
                            bool Perfect, bool DeleteAll = true) {
        std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> filters(kFilterCount, Filter({}, 0, true));
        std::copy(Given.begin(), Given.end(), filters.begin());
        VEK_FLOWDIRECTOR_INFO info;
        std::memset(static_cast<void *>(&info), 0, sizeof info);
        info.FilterInfo = filters.data();
        info.PerfectMatch = Perfect ? TRUE : FALSE;
        info.DeleteAll = DeleteAll ? TRUE : FALSE;
        EXPECT_EQ(VekSetFDParams(Handle, &info, TRUE), VEK_SUCCESS);
        return _VekPraxSetupFDFilters(Handle, TRUE);
    }
    // The receive queue the flow's frame arrives on, or -1 when none.
    static int Arrives(VEK_ADAPTER_HANDLE Handle, const Flow &F, const std::vector<UINT32> &Queues) {
        std::vector<UINT8> frame = FlowFrame(F);
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(Handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        for (UINT32 q : Queues) {
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            if (VekReceiveDataOnQueue(Handle, q, received.data(), &got, &flags) == VEK_SUCCESS) return static_cast<int>(q);
        }
        return -1;
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }
    static const sim::FlowDirector &Model() { return sim::m402_flow_director(kPort0); }
};

const Flow kTcp{0x0A000001, 0x0A000102, 1234, 80, 6};
const Flow kUdp{0xC0A80005, 0xC0A80009, 5000, 53, 17};

}  // namespace

// ---- The hashes ---------------------------------------------------------------------------------------------------

TEST(PraxFdirHash, SignatureAndPerfectHashesFollowTheirDefinition) {
    union prax_atr_hash_dword zero = {};
    EXPECT_EQ(prax_atr_compute_sig_hash_m402(zero, zero), 0u);
    for (const Flow &f : {kTcp, kUdp, Flow{0xFFFFFFFF, 0x80000001, 0xFFFF, 1, 6}}) {
        const std::array<UINT32, 14> w = RecordWords(f, 2, 0x0800);
        UINT32 common = 0;
        for (int i = 1; i < 14; ++i) common ^= w[i];
        union prax_atr_hash_dword input = {}, c = {};
        input.dword = w[0];
        c.dword = common;
        const UINT32 hash = prax_atr_compute_sig_hash_m402(input, c);
        EXPECT_EQ(hash, SignatureHash(w[0], common));
        EXPECT_EQ(hash & 0x80008000u, 0u);  // two 15-bit halves
        // The perfect hash masks the record in place and keeps 13 bits.
        union prax_atr_input record, mask;
        std::memcpy(record.dword_stream, w.data(), sizeof record);
        std::memset(&mask, 0xFF, sizeof mask);
        mask.formatted.vm_pool = 0;
        mask.formatted.flow_type = 0x7;
        mask.formatted.src_port = 0;  // ports ignored
        mask.formatted.bkt_hash = 0;
        std::array<UINT32, 14> masked = w;
        for (int i = 0; i < 14; ++i) masked[i] &= mask.dword_stream[i];
        prax_atr_compute_perfect_hash_m402(&record, &mask);
        EXPECT_EQ(record.formatted.src_port, 0u);
        EXPECT_EQ(record.formatted.bkt_hash, PerfectBucket(masked));
    }
    // The port mask: host-order halves, the bit order reversed within each.
    union prax_atr_input mask = {};
    mask.formatted.dst_port = __builtin_bswap16(0x00FF);
    mask.formatted.src_port = __builtin_bswap16(0x0F01);
    EXPECT_EQ(prax_get_fdirtcpm_m402(&mask), 0xFF0080F0u);
}

// ---- Masks, commands and their refusals (shared code on the card) ------------------------------------------------

TEST_F(PraxFdir, MasksAndCommandWordsAndTheirRefusals) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    struct prax_hw *hw = _VekPraxShared(handle);
    ASSERT_EQ(prax_init_fdir_perfect_m402(hw, 3, FALSE), PRAX_SUCCESS);
    EXPECT_NE(Reg(handle, kFdirCtrl) & 0x8u, 0u);
    // The VLAN mask: bit 12 ignored; 0x0F00 is refused with nothing written.
    struct VlanCase {
        UINT16 Mask;
        s32 Status;
        UINT32 Bits;  // the field mask word's VLAN bits
    } vlan_cases[] = {{0x1FFF, PRAX_SUCCESS, 0x2}, {0x0FFF, PRAX_SUCCESS, 0x2}, {0xFFFF, PRAX_SUCCESS, 0x0},
                      {0xE000, PRAX_SUCCESS, 0x1}, {0x0000, PRAX_SUCCESS, 0x3}, {0x0F00, PRAX_FAIL_BAD_CONFIG, 0}};
    for (const VlanCase &c : vlan_cases) {
        SCOPED_TRACE(c.Mask);
        ASSERT_EQ(VekWriteMacRegister32(handle, kFdirM, 0xDEAD), VEK_SUCCESS);
        union prax_atr_input mask = {};
        mask.formatted.flow_type = 0x7;
        mask.formatted.vlan_id = __builtin_bswap16(c.Mask);
        EXPECT_EQ(prax_fdir_set_input_mask_m402(hw, &mask, FALSE), c.Status);
        if (c.Status == PRAX_SUCCESS) EXPECT_EQ(Reg(handle, kFdirM), 0x20u | 0x4u | 0x10u | c.Bits);
        else EXPECT_EQ(Reg(handle, kFdirM), 0xDEADu);
    }
    // Perfect filters: flow type 24 and 3 with ports refused, 2 with ports taken; the queue must fit its field.
    union prax_atr_input mask;
    std::memset(&mask, 0xFF, sizeof mask);
    mask.formatted.vm_pool = mask.formatted.vlan_id = mask.formatted.bkt_hash = 0;
    mask.formatted.flex_bytes = 0;
    struct AddCase {
        UINT8 FlowType;
        UINT16 Port;
        UINT8 Queue;
        s32 Status;
        UINT32 Command;  // the command register after the add (its command bits done)
    } add_cases[] = {
        {24, 0, 5, PRAX_FAIL_BAD_CONFIG, 0},
        {3, 80, 5, PRAX_FAIL_BAD_CONFIG, 0},
        {3, 0, 5, PRAX_SUCCESS, 0x8808u | 3u << 5 | 5u << 16},
        {2, 80, 5, PRAX_SUCCESS, 0x8808u | 2u << 5 | 5u << 16},
        {0x12, 80, 5, PRAX_SUCCESS, 0x8808u | 0x40u | 0x800000u | 5u << 16},
        {2, 80, 127, PRAX_SUCCESS, 0x8A08u | 2u << 5 | 127u << 16},  // the drop queue
        {2, 80, 128, PRAX_FAIL_BAD_CONFIG, 0},                      // used to set the flow type's bit 4
    };
    for (const AddCase &c : add_cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.FlowType} << " queue " << int{c.Queue});
        ASSERT_EQ(VekWriteMacRegister32(handle, kFdirHash, 0x1234), VEK_SUCCESS);
        union prax_atr_input input = {}, m = mask;
        input.formatted.flow_type = c.FlowType;
        input.formatted.dst_port = __builtin_bswap16(c.Port);
        input.formatted.src_ip[0] = 0x0100000A;
        EXPECT_EQ(prax_fdir_add_perfect_filter_m402(hw, &input, &m, 7, c.Queue, FALSE), c.Status);
        if (c.Status == PRAX_SUCCESS) EXPECT_EQ(Reg(handle, kFdirCmd), c.Command);
        else EXPECT_EQ(Reg(handle, kFdirHash), 0x1234u);  // nothing written
    }
    // A signature filter for a queue past the field is refused too.
    union prax_atr_hash_dword first = {}, common = {};
    first.formatted.flow_type = 2;
    ASSERT_EQ(VekWriteMacRegister32(handle, kFdirHash, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(prax_fdir_add_signature_filter_m402(hw, first, common, 200), PRAX_FAIL_BAD_CONFIG);
    EXPECT_EQ(Reg(handle, kFdirHash), 0x1234u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxFdir, PacketBufferSizingOfTheSetUp) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    struct prax_hw *hw = _VekPraxShared(handle);
    ASSERT_NE(hw->mac.ops.setup_rxpba, nullptr);
    hw->mac.ops.setup_rxpba(hw, 8, 0, 1);  // weighted: four of 80 KB, four of 48 KB
    for (UINT32 i = 0; i < 8; ++i) {
        EXPECT_EQ(Reg(handle, 0x3C00 + 4 * i), (i < 4 ? 80u : 48u) << 10) << i;
        EXPECT_EQ(Reg(handle, 0xCC00 + 4 * i), 20u << 10) << i;
        EXPECT_EQ(Reg(handle, 0x4950 + 4 * i), 10u) << i;
    }
    // The flow director's set-up: one buffer, 32 KB << 3 of headroom for its table.
    ASSERT_EQ(prax_init_fdir_signature_m402(hw, 3), PRAX_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x3C00), (512u - 256u) << 10);
    EXPECT_EQ(Reg(handle, 0xCC00), 0x28000u);
    for (UINT32 i = 1; i < 8; ++i) EXPECT_EQ(Reg(handle, 0x3C00 + 4 * i) | Reg(handle, 0xCC00 + 4 * i), 0u) << i;
    EXPECT_EQ(Reg(handle, kFdirM), 7u);
    EXPECT_EQ(Reg(handle, kFdirCtrl), 0x4A060003u | 0x8u);
}

// ---- Steering in MAC loopback ------------------------------------------------------------------------------------

TEST_F(PraxFdir, SignatureFiltersSteerByTheHashTheTestWorksOut) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(SetUp(handle, {Filter(kTcp, 3), Filter(kUdp, 5)}, false), VEK_SUCCESS);
    // The table holds each filter under the bucket and signature of its flow.
    std::vector<std::pair<UINT32, UINT32>> expected;
    for (const auto &[flow, type] : {std::pair{kTcp, UINT8{2}}, std::pair{kUdp, UINT8{1}}}) {
        const std::array<UINT32, 14> w = RecordWords(flow, type, 0x0800);
        UINT32 common = 0;
        for (int i = 1; i < 14; ++i) common ^= w[i];
        const UINT32 hash = SignatureHash(w[0], common);
        expected.emplace_back(hash & 0x7FFF, hash >> 16);
    }
    std::vector<std::pair<UINT32, UINT32>> held;
    for (const sim::FlowDirector::Filter &f : Model().filters()) held.emplace_back(f.bucket, f.id);
    EXPECT_EQ(held, expected);
    (void)Reg(handle, kFdirUstat);
    EXPECT_EQ(Arrives(handle, kTcp, {3, 5, 0}), 3);
    EXPECT_EQ(Arrives(handle, kUdp, {3, 5, 0}), 5);
    EXPECT_EQ(Arrives(handle, Flow{0x0A000001, 0x0A000102, 1234, 81, 6}, {3, 5, 0}), 0);  // no filter: queue 0
    EXPECT_EQ(Reg(handle, kFdirMatch), 2u);
    EXPECT_EQ(Reg(handle, kFdirMiss), 1u);
    EXPECT_EQ(Reg(handle, kFdirMatch), 0u);  // clear on read
    // Switching the flow director off and on again through the offload switch keeps what the records say.
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_FLOWDIRECTOR), VEK_SUCCESS);
    EXPECT_EQ(Arrives(handle, kTcp, {3, 5, 0}), 3);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// An IPv6 flow hashes with its whole addresses under flow type 6 (TCP over IPv6): a signature filter the shared
// code adds for that hash steers it; the same flow in perfect mode finds no filter.
TEST_F(PraxFdir, SignatureFiltersSteerIpv6FlowsByTheirWholeAddresses) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(SetUp(handle, {Filter(kTcp, 3)}, false), VEK_SUCCESS);
    const UINT8 source[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
    const UINT8 destination[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x42};
    std::vector<UINT8> frame = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66, 0x02, 0x11, 0x22, 0x33, 0x44,
                                0x55, 0x86, 0xDD, 0x60, 0,    0,    0,    0,    20,   6,    64};
    frame.insert(frame.end(), source, source + 16);
    frame.insert(frame.end(), destination, destination + 16);
    frame.insert(frame.end(), {0x04, 0xD2, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0x10, 0, 0, 0, 0, 0});
    // The record as the shared code lays it out: flow type 6, destination at byte 4, source at 20, ports at 48, the
    // flexible word (the EtherType at frame byte 12) at 52.
    std::array<UINT8, 56> r{};
    r[1] = 6;
    std::memcpy(&r[4], destination, 16);
    std::memcpy(&r[20], source, 16);
    r[48] = 0x04, r[49] = 0xD2, r[50] = 0x00, r[51] = 0x50, r[52] = 0x86, r[53] = 0xDD;
    std::array<UINT32, 14> w{};
    std::memcpy(w.data(), r.data(), r.size());
    UINT32 common_word = 0;
    for (int i = 1; i < 14; ++i) common_word ^= w[i];
    union prax_atr_hash_dword input = {}, common = {};
    input.dword = w[0];
    common.dword = common_word;
    ASSERT_EQ(prax_fdir_add_signature_filter_m402(_VekPraxShared(handle), input, common, 5), PRAX_SUCCESS);
    const UINT32 hash = SignatureHash(w[0], common_word);
    ASSERT_EQ(Model().filters().size(), 2u);
    EXPECT_EQ(Model().filters()[1].bucket, hash & 0x7FFF);
    EXPECT_EQ(Model().filters()[1].id, hash >> 16);
    const auto arrives = [&](const std::vector<UINT8> &Frame) {
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(Frame.data()),
                                                   static_cast<UINT32>(Frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        for (UINT32 q : {5u, 0u}) {
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle, q, received.data(), &got, &flags) == VEK_SUCCESS) return static_cast<int>(q);
        }
        return -1;
    };
    EXPECT_EQ(arrives(frame), 5);
    std::vector<UINT8> other = frame;
    other[22 + 16 + 9] ^= 0x01;  // a destination address differing in its third word
    EXPECT_EQ(arrives(other), 0);
    // Perfect mode compares IPv4 addresses: the IPv6 flow takes no filter.
    ASSERT_EQ(SetUp(handle, {Filter(kTcp, 3)}, true), VEK_SUCCESS);
    EXPECT_EQ(arrives(frame), 0);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxFdir, PerfectFiltersSteerDropAndStopAfterRemoval) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(SetUp(handle, {Filter(kTcp, 4), Filter(kUdp, 127)}, true), VEK_SUCCESS);
    ASSERT_EQ(Model().filters().size(), 2u);
    // Each filter sits in the bucket of its flow under the full mask (pool and VLAN ignored, flow type 7).
    const std::array<UINT32, 14> w = RecordWords(kTcp, 2, 0x0800);
    EXPECT_EQ(Model().filters()[0].bucket, PerfectBucket(w));
    EXPECT_EQ(Model().filters()[0].id, 0u);  // the soft id is the record's number
    EXPECT_TRUE(Model().filters()[1].drop);
    const UINT32 ustat = Reg(handle, kFdirUstat);
    EXPECT_EQ(ustat & 0xFFFF, 2u);
    EXPECT_EQ(Arrives(handle, kTcp, {4, 0}), 4);
    EXPECT_EQ(Arrives(handle, kUdp, {0, 4}), -1);  // the drop queue drops
    EXPECT_EQ(Reg(handle, kFdirMatch), 2u);
    // The drop queue is the control register's queue 127: it drops only while it does not run.
    EXPECT_EQ((Reg(handle, 0xEE00) >> 8) & 0x7F, 127u);
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 127), VEK_SUCCESS);
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 0), VEK_SUCCESS);
    EXPECT_EQ(Arrives(handle, kUdp, {0, 4, 127}), 127);
    // Removing the TCP filter: the hash of the add finds it (an all-zero mask used to address bucket 0).
    ASSERT_EQ(SetUp(handle, {Filter(kTcp, 4, true), Filter(kUdp, 127)}, true, false), VEK_SUCCESS);
    ASSERT_EQ(Model().filters().size(), 1u);
    EXPECT_EQ(Reg(handle, kFdirUstat) >> 16, 1u);
    EXPECT_EQ(Arrives(handle, kTcp, {4, 0}), 0);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// Cloud mode on the fourth generation: the back end's filter (flow type 13, every tunnel field left 0, so every
// mask cleared) steers every VXLAN (to the port of 0x507C) and NVGRE frame to its queue, and neither a plain frame
// nor VXLAN to another port; a filter naming the tunnel id (VNI << 8: the id word as the frame carries it, its
// reserved byte 0), the inner MAC or tunnel type 1 (NVGRE) steers only what it names, the rest to the default
// queue. The whole inner MAC is compared: the set-up used to take its first byte alone, so that a filter for
// 02:AA:BB:CC:DD:EE steered 02:00:00:00:00:00 and nothing it named.
TEST_F(PraxFdir, CloudFiltersSteerTunnelsByInnerMacTypeAndIdUnderTheirMasks) {
    VEK_ADAPTER_HANDLE handle = OpenLooped("", "m404", "0x4AD0", {1u, 0u});
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(_VekM404ConfigureVxlanUdpPort(handle, 0x3FF), VEK_SUCCESS);
    auto arrives = [&](const std::vector<UINT8> &Frame) {
        std::vector<UINT8> bytes = Frame;
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, bytes.data(), static_cast<UINT32>(bytes.size()), 0, nullptr),
                  VEK_SUCCESS);
        for (UINT32 q : {1u, 0u}) {
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle, q, received.data(), &got, &flags) == VEK_SUCCESS) return static_cast<int>(q);
        }
        return -1;
    };
    using praxtest::Tunnel;
    constexpr UINT8 kFirstByteOnly[6] = {0x02, 0, 0, 0, 0, 0}, kOther[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    constexpr UINT32 kVni = 0x123456;
    const std::vector<UINT8> vxlan = praxtest::BuildTunnelFrame(Tunnel::Vxlan, 6, kOther, kVni).Bytes,
                             nvgre = praxtest::BuildTunnelFrame(Tunnel::Nvgre, 17, kOther, kVni).Bytes,
                             vxlan_other_id = praxtest::BuildTunnelFrame(Tunnel::Vxlan, 6, kOther, kVni + 1).Bytes,
                             nvgre_other_id = praxtest::BuildTunnelFrame(Tunnel::Nvgre, 132, kOther, kVni + 1).Bytes,
                             vxlan_first_byte_only = praxtest::BuildTunnelFrame(Tunnel::Vxlan, 17, kFirstByteOnly, 9).Bytes,
                             other_port = praxtest::BuildTunnelFrame(Tunnel::Vxlan, 6, kOther, kVni, 0x3FE).Bytes,
                             plain = FlowFrame(kTcp);
    struct Case {
        const char *Name;
        const UINT8 *InnerMac;  // null: none
        UINT16 TunnelType;
        UINT32 TniVni;
        UINT32 Ip6m;  // the cloud mask word the set-up writes
        std::vector<int> Queues;  // of vxlan, nvgre, vxlan_other_id, nvgre_other_id, vxlan_first_byte_only, other_port, plain
    } cases[] = {
        {"every tunnel", nullptr, 0, 0, 0xFFFFFFFF, {1, 1, 1, 1, 1, 0, 0}},
        {"the tunnel id", nullptr, 0, kVni << 8, 0xFFFF0FFF, {1, 1, 0, 0, 0, 0, 0}},
        {"the inner MAC", kOther, 0, 0, 0xFFFFFC0F, {1, 1, 1, 1, 0, 0, 0}},
        {"NVGRE", nullptr, 1, 0, 0xFFFFF7FF, {0, 1, 0, 1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        VEK_FLOWDIRECTOR_FILTER_INFO filter = Filter({}, 1);
        filter.FlowId.FlexBytes = 0;
        filter.FlowId.FlowType = 13;
        if (c.InnerMac != nullptr) std::memcpy(filter.FlowId.InnerMac, c.InnerMac, 6);
        filter.FlowId.TunnelType = c.TunnelType;
        filter.FlowId.TniVni = c.TniVni;
        filter.FilterMode = 0x400000;
        ASSERT_EQ(SetUp(handle, {filter}, true), VEK_SUCCESS);
        EXPECT_EQ(Reg(handle, 0xEE74), c.Ip6m);
        EXPECT_EQ(Reg(handle, kFdirM) & 0x40u, 0x40u);
        ASSERT_EQ(Model().filters().size(), 1u);
        const std::vector<std::vector<UINT8>> frames = {vxlan, nvgre, vxlan_other_id, nvgre_other_id, vxlan_first_byte_only,
                                                        other_port, plain};
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(arrives(frames[i]), c.Queues[i]) << "frame " << i;
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxFdir, SignatureRemovalFindsTheFilterItsAddMade) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(SetUp(handle, {Filter(kUdp, 2)}, false), VEK_SUCCESS);
    EXPECT_EQ(Arrives(handle, kUdp, {2, 0}), 2);
    ASSERT_EQ(SetUp(handle, {Filter(kUdp, 2, true)}, false, false), VEK_SUCCESS);
    EXPECT_TRUE(Model().filters().empty());
    EXPECT_EQ(Arrives(handle, kUdp, {2, 0}), 0);
}

// ---- The other steering: RSS, 5-tuple, EtherType and FCoE filters ------------------------------------------------

TEST_F(PraxFdir, RssPlacesFramesByTheTableAndWritesBackThePublishedHash) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    for (UINT32 q = 0; q < 16; ++q) ASSERT_EQ(VekSetCurrentRxQueue(handle, q), VEK_SUCCESS);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_RSS), VEK_SUCCESS);
    // The standard's verification flows over TCP/IPv4, with their published hashes.
    struct RssCase {
        Flow F;
        UINT32 Published;
    } cases[] = {{{0x420995BB, 0xA18E6450, 2794, 1766, 6}, 0x51CCC178}, {{0xC75C6F02, 0x41458C53, 14230, 4739, 6}, 0xC626B0EA}};
    for (const RssCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Published);
        const reftoeplitz::Flow flow = reftoeplitz::Ipv4Flow(c.F.Source, c.F.Destination, true, c.F.SourcePort, c.F.DestinationPort);
        const UINT32 hash = reftoeplitz::Hash(flow.Bytes.data(), flow.Length);
        EXPECT_EQ(hash, c.Published);
        // Sixteen queues in turn over the table: entry e holds queue e mod 16.
        const UINT32 queue = (hash & 0x7F) % 16;
        std::vector<UINT8> frame = FlowFrame(c.F);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle, queue, received.data(), &got, &flags), VEK_SUCCESS) << queue;
        EXPECT_EQ((flags >> 23) & 0xF, 1u);  // TCP over IPv4
        EXPECT_EQ(handle->RssInfo.CurrentRssHash, hash);
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// The fourth generation: entries 128-511 of the redirection table live at 0xEE80 on, and the hash looks past the
// CTS layer-2 and SIA tag headers to the IP header.
TEST_F(PraxFdir, FourthGenerationRssTakesItsUpperTableAndLooksPastTheTagHeaders) {
    VEK_ADAPTER_HANDLE handle =
        OpenLooped("", "m404", "0x4AD0", {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u});
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_RSS), VEK_SUCCESS);

    // The standard's first verification flow: its entry (hash AND 0x1FF) 0x178 is byte 0 of register 94, at
    // 0xEE80 + 4 x 62; the set-up gave it queue 0x178 mod 16 = 8, and the test moves it to 11.
    const Flow flow{0x420995BB, 0xA18E6450, 2794, 1766, 6};
    const reftoeplitz::Flow bytes = reftoeplitz::Ipv4Flow(flow.Source, flow.Destination, true, flow.SourcePort,
                                                          flow.DestinationPort);
    const UINT32 hash = reftoeplitz::Hash(bytes.Bytes.data(), bytes.Length);
    ASSERT_EQ(hash, 0x51CCC178u);
    constexpr UINT32 kUpper = 0xEE80 + 4 * (0x178 / 4 - 32);
    EXPECT_EQ(Reg(handle, kUpper) & 0xFF, 8u);
    ASSERT_EQ(VekWriteMacRegister32(handle, kUpper, (Reg(handle, kUpper) & ~0xFFu) | 11), VEK_SUCCESS);
    EXPECT_EQ(_VekPraxGetQueueFromRDTable(handle, hash), 11u);

    // The frame bare, behind a VLAN tag and a CTS layer-2 tag of three words, and behind SIA tags: two words with
    // the type by the version nibble, and in tunnel mode one word after the outer IPv4 header and its GRE word.
    const std::vector<UINT8> plain = FlowFrame(flow);
    const std::vector<UINT8> ip(plain.begin() + 14, plain.end());
    std::vector<UINT8> outer(ip.begin(), ip.begin() + 20);
    outer[9] = 47;
    std::vector<UINT8> tunnel = {0x08, 0x00};
    tunnel.insert(tunnel.end(), outer.begin(), outer.end());
    tunnel.insert(tunnel.end(), {0x00, 0x00, 0x88, 0x48, 0x00, 0x00, 0x08, 0x00});
    const struct {
        const char *What;
        std::vector<UINT8> Between;  // between the addresses and the IPv4 header
        UINT32 SiaLow, SiaHigh, CtsLow, CtsHigh;
    } cases[] = {
        {"plain", {0x08, 0x00}, 0, 0x7FFFFFFF, 0, 0x7FFFFFFF},
        {"CTS layer 2", {0x81, 0x00, 0x00, 0x64, 0x89, 0x09, 0, 0, 0, 1, 0, 2, 0x08, 0x00}, 0, 0x7FFFFFFF, 3u << 18,
         0x80008909},
        {"SIA by nibble", {0x88, 0x47, 0, 0, 0, 1}, 2u << 18 | 0x20000, 0x80008847, 0, 0x7FFFFFFF},
        {"SIA tunnel", tunnel, 1u << 18 | 0x10000 | 0x8848, 0x80000800, 0, 0x7FFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B00, c.SiaLow), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B04, c.SiaHigh), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B80, c.CtsLow), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x5B84, c.CtsHigh), VEK_SUCCESS);
        std::vector<UINT8> frame(plain.begin(), plain.begin() + 12);
        frame.insert(frame.end(), c.Between.begin(), c.Between.end());
        frame.insert(frame.end(), ip.begin(), ip.end());
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        ASSERT_EQ(VekReceiveDataOnQueue(handle, 11, received.data(), &got, &flags), VEK_SUCCESS);
        EXPECT_EQ((flags >> 23) & 0xF, 1u);  // TCP over IPv4
        EXPECT_EQ(handle->RssInfo.CurrentRssHash, hash);
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// ---- IPsec write-back ---------------------------------------------------------------------------------------------

// A received ESP frame comes back security-processed when its destination address and SPI name an association:
// IPv4 as before, and IPv6 with the four words of its address, only through an association marked IPv6.
TEST_F(PraxFdir, IpSecWriteBackNamesIpv4AndIpv6Associations) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, PRAX_DESC_ADVANCED), VEK_SUCCESS);
    VEK_IPSEC_SA_INFO *sa = handle->IpSecInfo.SaInfo;  // the bring-up's defaults allocated the array
    ASSERT_NE(sa, nullptr);
    std::memset(static_cast<void *>(sa), 0, sizeof(VEK_IPSEC_SA_INFO) * 1024);
    const UINT32 v6[4] = {0x20010DB8, 0x00000000, 0x00000000, 0x00000042};
    const auto fill = [&](VEK_IPSEC_SA_INFO &Sa, const UINT32 (&Address)[4], UINT32 Spi, BOOLEAN Ipv6) {
        for (UINT32 i = 0; i < 4; ++i) Sa.Key[i] = 0x1000 + Spi + i;
        Sa.Salt = Spi;
        std::memcpy(Sa.IpAddress, Address, sizeof Address);
        Sa.SpiValue = Spi;
        Sa.ProtocolType = 1;
        Sa.IpType = Ipv6;
    };
    fill(sa[0], {0, 0, 0, 0xC0A80009}, 0x600, FALSE);
    fill(sa[1], v6, 0x700, TRUE);
    fill(sa[2], v6, 0x701, FALSE);  // the IPv6 address under an association not marked IPv6
    handle->IpSecInfo.DeleteAll = TRUE;
    handle->IpSecInfo.EnableTxIpSec = TRUE;
    handle->IpSecInfo.EnableRxIpSec = TRUE;
    handle->IpSecInfo.DescriptorOnly = FALSE;
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_IPSEC), VEK_SUCCESS);

    const auto esp = [](bool Ipv6, const UINT32 *Destination, UINT32 Spi) {
        std::vector<UINT8> frame = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const auto be32 = [&frame](UINT32 V) {
            for (int i = 3; i >= 0; --i) frame.push_back(UINT8(V >> (8 * i)));
        };
        if (Ipv6) {
            frame.insert(frame.end(), {0x86, 0xDD, 0x60, 0, 0, 0, 0, 48, 50, 64});
            for (UINT32 w : {0x20010DB8u, 0u, 0u, 0x11u}) be32(w);
            for (int w = 0; w < 4; ++w) be32(Destination[w]);
        } else {
            frame.insert(frame.end(), {0x08, 0x00, 0x45, 0, 0, 68, 0, 0, 0, 0, 64, 50, 0, 0});
            be32(0xC0A80005);
            be32(Destination[3]);
        }
        be32(Spi);
        be32(1);  // sequence number
        frame.resize(frame.size() + 40, 0x5A);
        return frame;
    };
    const UINT32 v4[4] = {0, 0, 0, 0xC0A80009};
    const struct {
        const char *What;
        std::vector<UINT8> Frame;
        bool Processed;
    } cases[] = {
        {"IPv4", esp(false, v4, 0x600), true},
        {"IPv6", esp(true, v6, 0x700), true},
        {"IPv6 under an IPv4 association", esp(true, v6, 0x701), false},
        {"IPv6 to another address", esp(true, v4, 0x700), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(c.Frame.data()),
                                                   static_cast<UINT32>(c.Frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        std::vector<UINT8> received(16384);
        UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
        VEK_GENERIC_DESCRIPTOR written{0, 0};
        ASSERT_EQ(VekReceiveDataAndDescriptorOnQueue(handle, 0, received.data(), &got, &flags, &written), VEK_SUCCESS);
        UINT32 dword0 = 0;
        std::memcpy(&dword0, &written, sizeof dword0);
        EXPECT_EQ((flags & 0x10000) != 0, c.Processed);
        EXPECT_EQ(dword0 & 0x3000u, c.Processed ? 0x1000u : 0u);  // ESP
    }
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxFdir, TupleFiltersSteerByPriorityAndEtherTypeAndFcoeFiltersSteer) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    std::vector<VEK_5TUPLE_FILTER_INFO> filters(128);
    std::memset(static_cast<void *>(filters.data()), 0, filters.size() * sizeof filters[0]);
    for (UINT32 n : {0u, 1u}) {
        VEK_5TUPLE_FILTER_INFO &f = filters[n];
        f.SourceIpaddress = kTcp.Source;
        f.DestIpaddress = kTcp.Destination;
        f.SourcePort = kTcp.SourcePort;
        f.DestPort = kTcp.DestinationPort;
        f.ProtocolType = 0;  // TCP
        f.RxQueue = n == 0 ? 3 : 4;
        f.Priority = n == 0 ? 2 : 5;
        f.QueueEnable = TRUE;
    }
    VEK_5TUPLE_INFO info;
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    info.FilterInfo = filters.data();
    info.DeleteAll = TRUE;
    ASSERT_EQ(VekSetTupleParams(handle, &info, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxSetupTupleFilters(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Arrives(handle, kTcp, {3, 4, 0}), 4);  // the higher priority
    EXPECT_EQ(Arrives(handle, kUdp, {3, 4, 0}), 0);
    _VekPraxDisable5TupleFilter(handle, 1);
    EXPECT_EQ(Arrives(handle, kTcp, {3, 4, 0}), 3);
    // An EtherType filter sends its type to its queue.
    ASSERT_EQ(_VekPraxEnableEth2FilterRx(handle, 2, 1, 0x88B5, TRUE), VEK_SUCCESS);
    // An untagged FCoE frame's FC header starts at byte 28: F_CTL bit 23 (the exchange's responder) in byte 37,
    // OX_ID at 44, RX_ID at 46.
    auto typed = [&](UINT16 Type, UINT16 OxId, bool Responder = true, UINT16 RxId = 0) {
        std::vector<UINT8> frame = FlowFrame(kUdp);
        frame[12] = UINT8(Type >> 8), frame[13] = UINT8(Type);
        frame[37] = UINT8(Responder ? frame[37] | 0x80 : frame[37] & 0x7F);
        frame[44] = UINT8(OxId >> 8), frame[45] = UINT8(OxId);
        frame[46] = UINT8(RxId >> 8), frame[47] = UINT8(RxId);
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), 0, nullptr),
                  VEK_SUCCESS);
        for (UINT32 q : {2u, 3u, 4u, 5u, 0u}) {
            std::vector<UINT8> received(16384);
            UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
            if (VekReceiveDataOnQueue(handle, q, received.data(), &got, &flags) == VEK_SUCCESS) return static_cast<int>(q);
        }
        return -1;
    };
    EXPECT_EQ(typed(0x88B5, 0), 2);
    EXPECT_EQ(typed(0x88B6, 0), 0);
    // FCoE frames by the low bits of their exchange id: a responder's OX_ID; the second generation knows only the
    // legacy mode, where an originator's frame goes by its RX_ID.
    ASSERT_EQ(_VekPraxEnableRxFcoeFiltering(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(typed(0x8906, 0x1235), 5);
    EXPECT_EQ(typed(0x8906, 0x1233), 3);
    EXPECT_EQ(typed(0x8906, 0x1233, false, 0x0352), 2);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

// ---- Time sync over the loopback ----------------------------------------------------------------------------------

namespace {

// A PTP event frame (EtherType 0x88F7) whose sequence id, at frame byte 44, is Sequence.
std::vector<UINT8> PtpFrame(UINT16 Sequence) {
    std::vector<UINT8> frame = FlowFrame(kUdp);
    frame[12] = 0x88, frame[13] = 0xF7;
    frame[44] = UINT8(Sequence >> 8), frame[45] = UINT8(Sequence);
    return frame;
}

void SendAndTake(VEK_ADAPTER_HANDLE Handle, std::vector<UINT8> Frame) {
    EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(Handle, 0, Frame.data(), static_cast<UINT32>(Frame.size()), 0, nullptr),
              VEK_SUCCESS);
    std::vector<UINT8> received(16384);
    UINT32 got = static_cast<UINT32>(received.size()), flags = 0;
    EXPECT_EQ(VekReceiveDataOnQueue(Handle, 0, received.data(), &got, &flags), VEK_SUCCESS);
}

}  // namespace

// The default resolution of 1 fs counts 16,000,000 every 16 ns: the time is the virtual clock in femtoseconds.
TEST_F(PraxFdir, SystemTimeFollowsTheVirtualClockAndHoldsWhileBit31IsSet) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_TIMESYNC), VEK_SUCCESS);
    ASSERT_EQ(_VekPraxTimesyncSetSystemTime(handle, 0x100000000ull), VEK_SUCCESS);
    UINT64 before = 0, after = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    sim::advance_ns(16000);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);
    EXPECT_GE(after - before, 16000ull * 1000000);
    EXPECT_LT(after - before, 17000ull * 1000000);  // the register reads between take a little virtual time
    // 1 us is coarser than the 16 ns tick: one a tick.
    ASSERT_EQ(_VekPraxTimesyncSetupSystemTimer(handle, 1, VEK_TIMESYNC_MICRO_SECONDS), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    sim::advance_ns(1600);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);
    EXPECT_GE(after - before, 100u);
    EXPECT_LT(after - before, 200u);
    // Held, the time stands; the adjustment register steps it (second generation: both halves).
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x8C20, 0x80000000), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &before), VEK_SUCCESS);
    sim::advance_ns(1600);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);
    EXPECT_EQ(after, before);
    ASSERT_EQ(VekTimesyncWriteTimeAdjustment(handle, -INT64{0x100000005}), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &after), VEK_SUCCESS);
    EXPECT_EQ(after, before - 0x100000005);
}

TEST_F(PraxFdir, PtpFrameLatchesBothStampsAndItsSequenceIdOnce) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_TIMESYNC), VEK_SUCCESS);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);
    sim::advance_ns(1000000);
    UINT64 earliest = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &earliest), VEK_SUCCESS);
    SendAndTake(handle, PtpFrame(0xBEEF));
    UINT64 latest = 0;
    ASSERT_EQ(VekTimesyncGetSystemTime(handle, &latest), VEK_SUCCESS);
    UINT64 tx = 0, rx = 0;
    ASSERT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &tx), VEK_SUCCESS);
    ASSERT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &rx), VEK_SUCCESS);
    // The loopback takes no virtual time: both stamps lie between the two readings of the time.
    EXPECT_GE(tx, earliest);
    EXPECT_GE(rx, tx);
    EXPECT_LE(rx, latest);
    EXPECT_GE(earliest, 1000000ull * 1000000);  // 1 ms in femtoseconds
    UINT16 sequence = 0;
    EXPECT_EQ(VekTimesyncGetRxSequenceId(handle, &sequence), VEK_SUCCESS);
    EXPECT_EQ(sequence, 0xBEEFu);
    // Reading the high dwords released both latches.
    UINT64 again = 99;
    EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &again), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &again), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekTimesyncClearRxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    // Another frame type latches nothing; the next PTP frame passes the stamp check, which releases both.
    SendAndTake(handle, FlowFrame(kUdp));
    EXPECT_EQ(VekTimesyncClearTxPacketTimestamp(handle), VEK_NO_TIMESTAMP_FOUND);
    SendAndTake(handle, PtpFrame(2));
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_SUCCESS);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);
    // Stamping off: nothing latches.
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_NONE), VEK_SUCCESS);
    SendAndTake(handle, PtpFrame(3));
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &again), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_F(PraxFdir, ReceivedFramesSetTheWakeUpStatusOfEnabledFiltersOnly) {
    VEK_ADAPTER_HANDLE handle = OpenLooped();
    ASSERT_NE(handle, nullptr);
    auto status = [handle] {
        VEK_WAKEUP_STATUS value{};
        EXPECT_EQ(VekGetWakeUpStatus(handle, &value), VEK_SUCCESS);
        return static_cast<UINT32>(value);
    };
    ASSERT_EQ(VekSetWakeUpFilters(handle, static_cast<VEK_WAKEUP_FILTERS>(VEK_WAKEUP_MC_BIT | VEK_WAKEUP_IPV4_BIT)),
              VEK_SUCCESS);
    SendAndTake(handle, PtpFrame(1));  // unicast, neither IPv4 nor multicast
    EXPECT_EQ(status(), 0u);
    SendAndTake(handle, FlowFrame(kUdp));
    EXPECT_EQ(status(), UINT32{VEK_WAKEUP_IPV4_BIT});
    EXPECT_EQ(VekClearWakeUpStatus(handle), VEK_SUCCESS);
    EXPECT_EQ(status(), 0u);
    ASSERT_EQ(VekSetWakeUpFilters(handle, VEK_WAKEUP_FILTERS_NONE), VEK_SUCCESS);
    SendAndTake(handle, FlowFrame(kUdp));
    EXPECT_EQ(status(), 0u);
}

TEST_F(PraxFdir, WithoutReceiveStampsTheStampCheckFails) {
    VEK_ADAPTER_HANDLE handle = OpenLooped(R"("faults": {"no_rx_timestamp": true})");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetOffloadMode(handle, VEK_OFFLOAD_TIMESYNC), VEK_SUCCESS);
    SendAndTake(handle, PtpFrame(7));
    UINT64 stamp = 0;
    EXPECT_EQ(VekTimesyncGetRxPacketTimestamp(handle, &stamp), VEK_NO_TIMESTAMP_FOUND);
    EXPECT_EQ(VekCheckValidTimeStamp(handle), VEK_REGISTER_TEST_FOR_SOME_VALUE_FAILED);
    EXPECT_EQ(VekTimesyncGetTxPacketTimestamp(handle, &stamp), VEK_SUCCESS);
}

// ---- Faults --------------------------------------------------------------------------------------------------------

TEST_F(PraxFdir, ATableThatNeverSignalsDoneTakesNoFilters) {
    VEK_ADAPTER_HANDLE handle = OpenLooped(R"("faults": {"fdir_init_stuck": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(prax_init_fdir_signature_m402(_VekPraxShared(handle), 3), PRAX_FAIL_FLOW_TABLE_REINIT);
    EXPECT_EQ(prax_reinit_fdir_tables_m402(_VekPraxShared(handle)), PRAX_FAIL_FLOW_TABLE_REINIT);
    EXPECT_EQ(SetUp(handle, {Filter(kTcp, 3)}, false), VEK_INITIALIZATION_FAILED);
    EXPECT_TRUE(Model().filters().empty());
    EXPECT_EQ(Reg(handle, kFdirUstat), 0u);
}

TEST_F(PraxFdir, CommandsThatNeverCompleteAreReported) {
    VEK_ADAPTER_HANDLE handle = OpenLooped(R"("faults": {"fdir_cmd_stuck": true})");
    ASSERT_NE(handle, nullptr);
    struct prax_hw *hw = _VekPraxShared(handle);
    ASSERT_EQ(prax_init_fdir_perfect_m402(hw, 3, FALSE), PRAX_SUCCESS);
    EXPECT_EQ(SetUp(handle, {Filter(kTcp, 3)}, true), VEK_INITIALIZATION_FAILED);
    // A re-initialisation behind a pending command leaves the table alone.
    const UINT32 hash = Reg(handle, kFdirHash);
    EXPECT_EQ(prax_reinit_fdir_tables_m402(hw), PRAX_FAIL_FLOW_COMMAND_INCOMPLETE);
    EXPECT_EQ(Reg(handle, kFdirHash), hash);
    union prax_atr_input input = {};
    EXPECT_EQ(prax_fdir_erase_perfect_filter_m402(hw, &input, 1), PRAX_FAIL_FLOW_COMMAND_INCOMPLETE);
}

}  // namespace module3_prax_fdir_test
