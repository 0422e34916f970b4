// PF operations of the switch-host-interface shared code through a stand-in adapter over a register store: the
// VLAN table, glort map, VF resources and the bounded counter loops; a VF's logical port, queues, vectors and maps
// with the messages they send (captured from the mailboxes); the PF's housekeeping; a VF's requests to its PF.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "vadre_api.h"
#include "vekadapter.h"
#include "vekcodes.h"

namespace module6_vadre_pf_test {

namespace {

// Registers by dword index; `on_read` may answer a read itself.
struct Store {
    std::map<UINT32, UINT32> regs;
    std::vector<std::pair<UINT32, UINT32>> writes;
    std::function<bool(UINT32, UINT32 *)> on_read;
};
Store *g_store = nullptr;

VEK_STATUS Read(VEK_ADAPTER_HANDLE, VEK_REGISTER reg, UINT32 *value) {
    if (g_store->on_read && g_store->on_read(reg, value)) return VEK_SUCCESS;
    *value = g_store->regs[reg];
    return VEK_SUCCESS;
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE, VEK_REGISTER reg, UINT32 value) {
    g_store->regs[reg] = value;
    g_store->writes.emplace_back(reg, value);
    return VEK_SUCCESS;
}

class VadrePf : public ::testing::Test {
  protected:
    void SetUp() override {
        g_store = &store_;
        adapter_.NdiFunctions.VekFuncReadMacRegister32 = Read;
        adapter_.NdiFunctions.VekFuncWriteMacRegister32 = Write;
        auto free = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
        ASSERT_NE(free, std::end(Global_VekAdapters));
        *free = &adapter_;
        hw_.back = &adapter_;
        hw_.mac.type = vadre_mac_pf;
        hw_.hw_addr = &dummy_;
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
            if (entry == &adapter_) entry = nullptr;
        }
        g_store = nullptr;
    }
    Store store_;
    VEK_ADAPTER_STRUCTURE adapter_{};
    vadre_hw hw_{};
    UINT32 dummy_ = 0;
};

// The switch manager's error report: its status, and each table's counts in the record's table of that name.
TEST_F(VadrePf, AnErrorReportFillsEachTableOfTheRecord) {
    const vadre_swapi_error report{0x15, {1, 2}, {3, 4}, {5, 6}};
    UINT32 msg[16] = {};
    UINT32 *results[VADRE_TLV_RESULTS_MAX] = {};
    ASSERT_EQ(vadre_tlv_msg_init(msg, VADRE_PF_MSG_ID_LPORT_CREATE), 0);
    ASSERT_EQ(vadre_tlv_attr_put_le_struct(msg, 0, &report, sizeof report), 0);
    ASSERT_EQ(vadre_tlv_attr_parse(msg, results, vadre_err_msg_attr), 0);
    ASSERT_EQ(vadre_msg_err_pf(&hw_, results, nullptr), 0);
    EXPECT_EQ(hw_.swapi.status, 0x15u);
    const vadre_swapi_table_info *tables[] = {&hw_.swapi.mac, &hw_.swapi.nexthop, &hw_.swapi.ffu};
    for (UINT32 t = 0; t < 3; ++t) {
        EXPECT_EQ(tables[t]->used, 2 * t + 1) << t;
        EXPECT_EQ(tables[t]->avail, 2 * t + 2) << t;
    }
    const vadre_global_table_data counts{9, 10};
    vadre_record_global_table_data(&counts, &hw_.swapi.nexthop);
    EXPECT_EQ(hw_.swapi.nexthop.used, 9u);
    EXPECT_EQ(hw_.swapi.nexthop.avail, 10u);
    EXPECT_EQ(hw_.swapi.ffu.used, 5u);
}

TEST_F(VadrePf, VlanTableRuns) {
    struct Case {
        UINT32 vid;
        UINT8 vsi;
        INT32 result;
        std::vector<std::pair<UINT32, UINT32>> writes;
    };
    const Case cases[] = {
        {0x00050010, 0, 0, {{0x14000, 0x003F0000}}},                       // ids 16 to 21
        {0x0002001F, 1, 0, {{0x14080, 0x80000000}, {0x14081, 0x3}}},      // ids 31 to 33 of VSI 1
        {0x00000FFF, 0, 0, {{0x1407F, 0x80000000}}},                      // id 4095
        {0x00010FFF, 0, VADRE_ERR_PARAM, {}},                             // 4095 and 4096: the next VSI's table
        {0x0FFF0001, 0, VADRE_ERR_PARAM, {}},
        {0x00001000, 0, VADRE_ERR_PARAM, {}},
        {0x00000001, 65, VADRE_ERR_PARAM, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vid);
        store_ = {};
        EXPECT_EQ(vadre_update_vlan_pf(&hw_, c.vid, c.vsi, TRUE), c.result);
        EXPECT_EQ(store_.writes, c.writes);
    }
    // Clearing writes only registers whose bits change.
    store_ = {};
    store_.regs[0x14000] = 0x003F0001;
    EXPECT_EQ(vadre_update_vlan_pf(&hw_, 0x00050010, 0, FALSE), 0);
    EXPECT_EQ(store_.writes, (std::vector<std::pair<UINT32, UINT32>>{{0x14000, 0x1}}));
}

TEST_F(VadrePf, GlortMapMaskKeepsThirtyTwoBits) {
    struct Case {
        UINT8 idx, queue_l, vsi_l, shared_l;
        UINT32 map;
    };
    const Case cases[] = {{0, 2, 1, 0, 0x7000},        {1, 2, 1, 0, 0xFFF87000},
                          {1, 8, 6, 1, 0x80007000},    {1, 8, 6, 2, 0x00007000},
                          {2, 8, 6, 200, 0x00007000}};
    for (const Case &c : cases) {
        store_ = {};
        vadre_dglort_cfg d{};
        d.glort = 0x7000;
        d.idx = c.idx;
        d.queue_l = c.queue_l;
        d.vsi_l = c.vsi_l;
        d.shared_l = c.shared_l;
        ASSERT_EQ(vadre_configure_dglort_map_pf(&hw_, &d), 0);
        EXPECT_EQ(store_.regs[0x30 + c.idx], c.map) << int{c.shared_l};
    }
    vadre_dglort_cfg bad{};
    bad.pc_l = 4;
    EXPECT_EQ(vadre_configure_dglort_map_pf(&hw_, &bad), VADRE_ERR_PARAM);
}

// A register whose value changes on every read ends the stable-value loops after their budget.
TEST_F(VadrePf, ChangingRegistersEndTheLoops) {
    UINT32 ticks = 0;
    store_.on_read = [&ticks](UINT32 reg, UINT32 *value) {
        if (reg != 0x400D && reg != 0x8007 && reg != 0x4006) return false;
        *value = ++ticks;
        return true;
    };
    vadre_hw_stat stat{};
    (void)vadre_read_hw_stats_48b(&hw_, 0x400C, &stat);
    EXPECT_EQ(ticks, 1 + VADRE_STABLE_READ_PASSES);
    vadre_hw_stats_q q{};
    ticks = 0;
    vadre_update_hw_stats_rx_q(&hw_, &q, 0);
    EXPECT_LE(ticks, 2 * (1 + VADRE_STABLE_READ_PASSES));
    vadre_hw_stats stats{};
    hw_.mac.max_queues = 1;
    ticks = 0;
    vadre_update_hw_stats_pf(&hw_, &stats);
    EXPECT_GT(ticks, 0u);
}

// VF resources for two pool counts, against what the text asks: per-VF rates, mailbox memory, the PF's upper
// queues, vector links, the VFs' queues and queue maps.
TEST_F(VadrePf, VfResourcesForTwoPoolCounts) {
    struct Case {
        UINT16 vfs, pools;
        UINT32 qpp, vpp, first_queue, first_vector, stride;
    };
    const Case cases[] = {{7, 7, 16, 32, 144, 256, 256}, {20, 20, 4, 16, 176, 256, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pools);
        store_ = {};
        hw_.iov = {};
        hw_.iov.total_vfs = 64;
        hw_.mac.default_vid = 5;
        ASSERT_EQ(vadre_iov_assign_resources_pf(&hw_, c.vfs, c.pools), 0);
        EXPECT_EQ(vadre_queues_per_pool(&hw_), c.qpp);
        EXPECT_EQ(vadre_vectors_per_pool(&hw_), c.vpp);
        EXPECT_EQ(vadre_vf_queue_index(&hw_, 0), c.first_queue);
        EXPECT_EQ(vadre_vf_vector_index(&hw_, 0), c.first_vector);
        auto reg = [this](UINT32 index) { return store_.regs.count(index) != 0 ? store_.regs[index] : 0xDEADu; };
        for (UINT32 i = 0; i < c.vfs; ++i) {
            EXPECT_EQ(reg(0x2000 + i), 0x1FFFFFu);
            EXPECT_EQ(reg(0x2040 + i), 0u);
            EXPECT_EQ(reg(0x2080 + i), 0u);
        }
        EXPECT_EQ(reg(0x18000 + 16u * c.vfs - 1), 0u);
        EXPECT_EQ(reg(0x18000 + 16u * c.vfs), 0xDEADu);
        EXPECT_EQ(reg(0x18846), 0xFFFFFFFFu);
        EXPECT_EQ(reg(0x18847), 0xFFFFFFFFu);
        // The PF's queues from 128 to the first VF queue.
        EXPECT_EQ(reg(0x8007 + 0x40 * 128), 5u << 16 | 0x1000003F);
        EXPECT_EQ(reg(0x4006 + 0x40 * (c.first_queue - 1)), 0xFCu);
        EXPECT_EQ(reg(0x4006 + 0x40 * 127), 0xDEADu);
        // Vector links: v - 1, a pool's first vector back to the previous pool's; 0x12800 the last VF's first.
        EXPECT_EQ(reg(0x12800 + 2 * 257), 256u);
        EXPECT_EQ(reg(0x12800 + 2 * (256 + c.vpp)), 256u);
        EXPECT_EQ(reg(0x12800), 256u + (c.vfs - 1u) * c.vpp);
        // The last VF's queues and its map slots.
        const UINT32 last = c.vfs - 1u, last_queue = c.first_queue + last * c.qpp;
        EXPECT_EQ(last_queue + c.qpp, 256u);
        EXPECT_EQ(reg(0x8007 + 0x40 * last_queue), last | 0x40 | last << 10 | 5u << 16);
        EXPECT_EQ(reg(0x4007 + 0x40 * last_queue), 0x201u);
        EXPECT_EQ(reg(0x4006 + 0x40 * last_queue), 0x100 | last << 2);
        EXPECT_EQ(reg(0x2800 + c.stride * last + 1), last_queue + 1);
        EXPECT_EQ(reg(0x3000 + c.stride * last + c.qpp), last_queue);
        EXPECT_EQ(reg(0x2800 + c.stride * c.vfs), c.stride * c.vfs < 2048 ? 0u : 0xDEADu);
        EXPECT_EQ(reg(0x3000 + 2047), c.stride * c.vfs < 2048 ? 0u : last_queue);
    }
    EXPECT_EQ(vadre_iov_assign_resources_pf(&hw_, 8, 7), VADRE_ERR_PARAM);
    hw_.iov.total_vfs = 7;
    EXPECT_EQ(vadre_iov_assign_resources_pf(&hw_, 8, 8), VADRE_ERR_PARAM);
}

TEST_F(VadrePf, RateLimitsAndModes) {
    hw_.iov.num_vfs = 2;
    struct Case {
        vadre_bus_speed speed;
        int rate;
        INT32 result;
        UINT32 value;
    };
    const Case cases[] = {{vadre_bus_speed_5000, 3000, 0, 3072 | 0x80000},
                          {vadre_bus_speed_8000, 5000, 0, 2560 | 0x80000},
                          {vadre_bus_speed_2500, 0, 0, 0xFFFF | 0x20000},
                          {vadre_bus_speed_8000, 100001, VADRE_ERR_PARAM, 0}};
    for (const Case &c : cases) {
        store_ = {};
        hw_.bus.speed = c.speed;
        EXPECT_EQ(vadre_iov_configure_tc_pf(&hw_, 1, c.rate), c.result);
        if (c.result == 0) {
            EXPECT_EQ(store_.regs[0x2081], c.value);
        }
    }
    vadre_vf_info vf{};
    vf.vf_flags = 0x09;  // modes 0 and 3 permitted
    EXPECT_EQ(vadre_iov_supported_xcast_mode_pf(&vf, 2), 0);
    EXPECT_EQ(vadre_iov_supported_xcast_mode_pf(&vf, 1), 3);
    vf.vf_flags = 0;
    EXPECT_EQ(vadre_iov_supported_xcast_mode_pf(&vf, 0), 4);
}


// ---- Messages: the switch manager's mailbox and the VFs' mailboxes, captured as sent -------------------------------

struct Sent {
    const vadre_mbx_info *to;
    std::vector<UINT32> msg;
    UINT16 Id() const { return static_cast<UINT16>(msg[0] & 0xFFFF); }
    // The first dword of attribute `id`'s value, or nullopt.
    std::optional<UINT32> Attr(UINT16 id) const {
        for (size_t at = 1; at < msg.size();) {
            const UINT32 len = msg[at] >> 20;
            if ((msg[at] & 0xFFFF) == id) return len == 0 ? 0u : msg[at + 1];
            at += 1 + (len + 3) / 4;
        }
        return std::nullopt;
    }
    // Attribute `id` as a handler reads it (its header), or null.
    const UINT32 *Header(UINT16 id) const {
        for (size_t at = 1; at < msg.size(); at += 1 + ((msg[at] >> 20) + 3) / 4) {
            if ((msg[at] & 0xFFFF) == id) return &msg[at];
        }
        return nullptr;
    }
};
std::vector<Sent> *g_sent = nullptr;
INT32 Capture(vadre_hw *, vadre_mbx_info *mbx, const UINT32 *msg) {
    g_sent->push_back({mbx, std::vector<UINT32>(msg, msg + 1 + ((msg[0] >> 20) + 3) / 4)});
    return 0;
}
void Disconnect(vadre_hw *, vadre_mbx_info *mbx) { mbx->timeout = 0xD15C; }

// A message to a handler as its parser would hand it over: the attributes found, by id.
struct Incoming {
    UINT32 msg[64] = {};
    UINT32 *results[VADRE_TLV_RESULTS_MAX] = {};
    explicit Incoming(UINT16 id) { vadre_tlv_msg_init(msg, id); }
    Incoming &Value(UINT16 attr, INT64 value, UINT32 len) {
        vadre_tlv_attr_put_value(msg, attr, value, len);
        return *this;
    }
    Incoming &MacVlan(UINT16 attr, const UINT8 *mac, UINT16 vlan) {
        vadre_tlv_attr_put_mac_vlan(msg, attr, mac, vlan);
        return *this;
    }
    Incoming &Flag(UINT16 attr) {
        vadre_tlv_attr_put_bool(msg, attr);
        return *this;
    }
    UINT32 **Parsed(const vadre_tlv_attr *table) {
        EXPECT_EQ(vadre_tlv_attr_parse(msg, results, table), 0);
        return results;
    }
};

class VadreIov : public VadrePf {
  protected:
    void SetUp() override {
        VadrePf::SetUp();
        g_sent = &sent_;
        ASSERT_EQ(vadre_init_ops_pf(&hw_), 0);
        hw_.mbx.ops.enqueue_tx = Capture;
        hw_.mac.dglort_map = 0xFF007000;
        hw_.iov.total_vfs = 64;
        ASSERT_EQ(vadre_iov_assign_resources_pf(&hw_, 3, 3), 0);
        vf_.vf_idx = 1;
        vf_.vsi = 2;
        vf_.mbx.ops.enqueue_tx = Capture;
        vf_.mbx.ops.disconnect = Disconnect;
        const UINT8 mac[6] = {0x02, 0x00, 0x00, 0x07, 0x10, 0x01};
        std::copy(mac, mac + 6, vf_.mac);
        store_.writes.clear();
        sent_.clear();
    }
    void TearDown() override {
        g_sent = nullptr;
        VadrePf::TearDown();
    }
    std::vector<UINT32> Ids(const vadre_mbx_info *to) const {
        std::vector<UINT32> ids;
        for (const Sent &s : sent_)
            if (s.to == to) ids.push_back(s.Id());
        return ids;
    }
    UINT32 Reg(UINT32 index) { return store_.regs.count(index) != 0 ? store_.regs[index] : 0xDEADu; }
    // The first message sent to a mailbox.
    const Sent &To(const vadre_mbx_info *to) const {
        static const Sent none{nullptr, {0}};
        for (const Sent &s : sent_)
            if (s.to == to) return s;
        return none;
    }
    std::vector<Sent> sent_;
    vadre_vf_info vf_{};
};

// A VF's logical port: set, enabled at its request (the switch manager creates the port, the VF hears it is
// ready, its rate applies), given a receive mode, fed VLAN and address requests, disabled, and reset.
TEST_F(VadreIov, LogicalPortFollowsTheVfsRequests) {
    const UINT16 glort = 0x7000 + 5;
    EXPECT_EQ(vadre_iov_msg_lport_state_pf(&hw_, Incoming(3).Parsed(vadre_lport_state_msg_attr), &vf_.mbx),
              VADRE_ERR_PARAM) << "no port yet";
    hw_.mac.dglort_map = 0xFFFF7000;
    EXPECT_EQ(vadre_iov_set_lport_pf(&hw_, &vf_, 0x1000, 0x05), VADRE_ERR_PARAM) << "outside the map";
    hw_.mac.dglort_map = 0xFF007000;
    ASSERT_EQ(vadre_iov_set_lport_pf(&hw_, &vf_, 5, 0x05), 0);  // modes 0 and 2 permitted
    EXPECT_EQ(vf_.glort, glort);
    EXPECT_EQ(vf_.vf_flags, 0x0D);
    const UINT8 mac[6] = {0x02, 0x00, 0x00, 0x07, 0x10, 0x01};
    EXPECT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).Value(0, 7, 4).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx),
              VADRE_ERR_PARAM) << "no active mode";

    // Enable: the port is created at the switch, then the VF hears it is ready.
    vf_.rate = 3000;
    hw_.bus.speed = vadre_bus_speed_5000;
    ASSERT_EQ(vadre_iov_msg_lport_state_pf(&hw_, Incoming(3).Parsed(vadre_lport_state_msg_attr), &vf_.mbx), 0);
    EXPECT_EQ(vf_.vf_flags, 0x8D);
    EXPECT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x200}));
    EXPECT_EQ(To(&hw_.mbx).Attr(12), std::optional<UINT32>(1u << 16 | glort));
    EXPECT_EQ(Ids(&vf_.mbx), (std::vector<UINT32>{3}));
    EXPECT_TRUE(To(&vf_.mbx).Attr(2).has_value()) << "the ready flag";
    EXPECT_EQ(Reg(0x2081), 3072u | 0x80000);

    // Mode 2, which the port permits: the switch manager sets it, the port stays enabled.
    sent_.clear();
    ASSERT_EQ(vadre_iov_msg_lport_state_pf(&hw_, Incoming(3).Value(1, 2, 1).Parsed(vadre_lport_state_msg_attr), &vf_.mbx), 0);
    EXPECT_EQ(vf_.vf_flags, 0x4D);
    ASSERT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x1}));
    EXPECT_EQ(To(&hw_.mbx).Attr(2), std::optional<UINT32>(2u << 16 | glort));

    // VLAN 7 on the VF's VSI, its own unicast address, a multicast address; a VLAN range is refused with a port VLAN.
    sent_.clear();
    store_.writes.clear();
    ASSERT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).Value(0, 7, 4).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx), 0);
    EXPECT_EQ(store_.writes, (std::vector<std::pair<UINT32, UINT32>>{{0x14000 + 128 * 2, 1u << 7}}));
    ASSERT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).MacVlan(2, mac, 7).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx), 0);
    const UINT8 other[6] = {0x02, 0x00, 0x00, 0x07, 0x10, 0x02};
    EXPECT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).MacVlan(2, other, 7).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx),
              VADRE_ERR_PARAM) << "not the VF's assigned address";
    const UINT8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
    ASSERT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).MacVlan(4, group, 7).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx), 0);
    EXPECT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x2, 0x2}));
    vf_.pf_vid = 9;
    EXPECT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).Value(0, 0x00030010, 4).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx),
              VADRE_ERR_PARAM) << "a range under a port VLAN";
    EXPECT_EQ(vadre_iov_msg_mac_vlan_pf(&hw_, Incoming(2).Value(0, 7, 4).Parsed(vadre_mac_vlan_msg_attr), &vf_.mbx),
              VADRE_ERR_PARAM) << "another VLAN than the port's";
    vf_.pf_vid = 0;

    // Disable request: the port goes (mode 3, then deleted).
    sent_.clear();
    ASSERT_EQ(vadre_iov_msg_lport_state_pf(&hw_, Incoming(3).Flag(0).Parsed(vadre_lport_state_msg_attr), &vf_.mbx), 0);
    EXPECT_EQ(vf_.vf_flags, 0x0D);
    EXPECT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x1, 0x201}));

    // Reset of a port with an active mode: deleted at the switch, the VF told, flags and glort cleared.
    ASSERT_EQ(vadre_iov_msg_lport_state_pf(&hw_, Incoming(3).Parsed(vadre_lport_state_msg_attr), &vf_.mbx), 0);
    sent_.clear();
    vadre_iov_reset_lport_pf(&hw_, &vf_);
    EXPECT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x1, 0x201}));
    ASSERT_EQ(Ids(&vf_.mbx), (std::vector<UINT32>{3}));
    EXPECT_EQ(vf_.vf_flags, 0);
    EXPECT_EQ(vf_.glort, 0);

    // The VLAN a request gets.
    const struct {
        UINT16 pf_vid, sw_vid, vid;
        INT32 selected;
    } vids[] = {{0, 4, 0, 4}, {9, 4, 0, 9}, {0, 4, 12, 12}, {9, 4, 9, 9}, {9, 4, 12, VADRE_ERR_PARAM}};
    for (const auto &v : vids) {
        vf_.pf_vid = v.pf_vid;
        vf_.sw_vid = v.sw_vid;
        EXPECT_EQ(vadre_iov_select_vid(&vf_, v.vid), v.selected) << v.pf_vid << " " << v.vid;
    }
}

// A VF's queues, vectors and maps: its default address and VLAN parked in its first queue once the queue stops
// (-6 while it runs), the interrupt moderator at its last free vector, everything of the VF cleared by a reset,
// and its queues' counters, one record a queue.
TEST_F(VadreIov, VfQueuesVectorsAndMapsFollowItsResets) {
    const UINT32 first = vadre_vf_queue_index(&hw_, 1), qpp = vadre_queues_per_pool(&hw_);
    const UINT32 vpp = vadre_vectors_per_pool(&hw_), vector = vadre_vf_vector_index(&hw_, 1);
    // Default address and VLAN: the queue stops, the address is parked and the switch manager hears of it.
    vf_.sw_vid = 4;
    hw_.mac.itr_scale = 1;
    ASSERT_EQ(vadre_iov_assign_default_mac_vlan_pf(&hw_, &vf_), 0);
    EXPECT_EQ(Ids(&vf_.mbx), (std::vector<UINT32>{0x2}));
    EXPECT_EQ(Reg(0x8000 + 0x40 * first), 0x07100100u);
    EXPECT_EQ(Reg(0x8001 + 0x40 * first), 0xFF020000u);
    EXPECT_EQ(Reg(0x8002 + 0x40 * first), 1u << 9);
    for (UINT32 q = first; q < first + qpp; ++q) EXPECT_EQ(Reg(0x8007 + 0x40 * q), 1u | 0x40 | 1u << 10 | 4u << 16);
    EXPECT_EQ(Reg(0x2800 + 256 * 1), first) << "the first map slot points back at the VF's first queue";
    store_.on_read = [first](UINT32 reg, UINT32 *value) {
        if (reg != 0x8006 + 0x40 * first) return false;
        *value = 1u << 14;
        return true;
    };
    EXPECT_EQ(vadre_iov_assign_default_mac_vlan_pf(&hw_, &vf_), VADRE_ERR_DMA_PENDING);
    store_.on_read = nullptr;
    vadre_vf_info outside{};
    outside.vf_idx = 3;
    EXPECT_EQ(vadre_iov_assign_default_mac_vlan_pf(&hw_, &outside), VADRE_ERR_PARAM);
    EXPECT_EQ(vadre_iov_assign_default_mac_vlan_pf(&hw_, nullptr), VADRE_ERR_PARAM);

    // The moderator: the last unmasked vector of the pool, linked from the next pool's first vector (the VF's
    // message 1 asks for the same); the last VF's goes to 0x12800.
    for (UINT32 v = vector; v < vector + vpp; ++v) store_.regs[0x11003 + 4 * v] = 1;
    store_.regs[0x11003 + 4 * (vector + 3)] = 0;
    ASSERT_EQ(vadre_iov_assign_int_moderator_pf(&hw_, 1), 0);
    EXPECT_EQ(Reg(0x12800 + 2 * (vector + vpp)), vector + 3);
    store_.regs[0x11003 + 4 * (vector + 3)] = 1;
    ASSERT_EQ(vadre_iov_msg_msix_pf(&hw_, Incoming(1).Parsed(nullptr), &vf_.mbx), 0);
    EXPECT_EQ(Reg(0x12800 + 2 * (vector + vpp)), vector) << "none free: the pool's first";
    ASSERT_EQ(vadre_iov_assign_int_moderator_pf(&hw_, 2), 0);
    EXPECT_EQ(Reg(0x12800), vector + 2 * vpp - 1) << "the last VF's last vector, unmasked";
    EXPECT_EQ(vadre_iov_assign_int_moderator_pf(&hw_, 3), VADRE_ERR_PARAM);

    // A reset clears the VF's mailbox memory and VSI tables, disconnects it and parks its address again.
    for (UINT32 k = 0; k < 16; ++k) store_.regs[0x18000 + 16 + k] = 0xA5;
    store_.regs[0x14000 + 128 * 2 + 5] = 0xFFFF;
    store_.regs[0x1000 + 32 * 2] = 0x12;
    store_.regs[0x800 + 16 * 2 + 9] = 0x34;
    store_.regs[0x2100 + 2] = 0x33;
    store_.regs[0x2800 + 256 + 3] = 0x77;
    vf_.mbx.timeout = 5;
    ASSERT_EQ(vadre_iov_reset_resources_pf(&hw_, &vf_), 0);
    EXPECT_EQ(vf_.mbx.timeout, 0xD15Cu) << "disconnected";
    EXPECT_EQ(Reg(0x18846), 1u << 1);
    for (UINT32 k = 0; k < 16; ++k) EXPECT_EQ(Reg(0x18000 + 16 + k), 0u);
    EXPECT_EQ(Reg(0x14000 + 128 * 2 + 5), 0u);
    EXPECT_EQ(Reg(0x1000 + 32 * 2), 0u);
    EXPECT_EQ(Reg(0x800 + 16 * 2 + 9), 0u);
    EXPECT_EQ(Reg(0x2100 + 2), 0u);
    EXPECT_EQ(Reg(0x2000 + 1), 0x1FFFFFu);
    EXPECT_EQ(Reg(0x2800 + 256 + 1), first + 1);
    EXPECT_EQ(Reg(0x2800 + 256 + qpp), first) << "slots past the pool's queues take its first";
    EXPECT_EQ(Reg(0x8001 + 0x40 * (first + 1)), 0xFF020000u);
    EXPECT_EQ(Reg(0x12800 + 2 * (vector + vpp)), vector);
    EXPECT_EQ(Reg(0x12800 + 2 * (vector + 1)), vector);
    EXPECT_EQ(vadre_iov_reset_resources_pf(&hw_, &outside), VADRE_ERR_PARAM);

    // The VF's queues' counters add up into one record.
    store_.regs[0x8009 + 0x40 * first] = 10;
    store_.regs[0x8009 + 0x40 * (first + 1)] = 5;
    std::vector<vadre_hw_stats_q> q(qpp);
    vadre_iov_update_stats_pf(&hw_, q.data(), 1);
    vadre_iov_update_stats_pf(&hw_, q.data(), 1);
    store_.regs[0x8009 + 0x40 * (first + 1)] = 8;
    vadre_iov_update_stats_pf(&hw_, q.data(), 1);
    EXPECT_EQ(q[1].tx_packets.count, 3u);
    EXPECT_EQ(q[0].tx_packets.count, 0u);
}

// PF housekeeping: the moderator at the highest free vector, faults read and acknowledged, the DMA mask, the
// initialisation's queue and DMA set-up, and the map request an emulation part answers itself.
TEST_F(VadreIov, PfHousekeeping) {
    store_ = {};
    for (UINT32 v = 0; v < 256; ++v) store_.regs[0x11003 + 4 * v] = 1;
    store_.regs[0x11003 + 4 * 200] = 0;
    hw_.iov.num_vfs = 0;
    vadre_update_int_moderator_pf(&hw_);
    EXPECT_EQ(Reg(0x12A00), 200u);
    EXPECT_EQ(Reg(0x12800), 200u);
    EXPECT_EQ(Reg(0x12000), 0x400u);
    EXPECT_EQ(store_.writes.front(), (std::pair<UINT32, UINT32>{0x12000, 0}));

    vadre_set_dma_mask_pf(&hw_, 0x0000003FFFFFFFFFull);
    EXPECT_EQ(Reg(0x381C), 0x3Fu);

    const struct {
        int type;
        UINT32 flags;
        INT32 result;
        UINT8 fault_type, func;
    } faults[] = {{8, 0x8312, 0, 0x12, 4}, {16, 0xC0AB, 0, 0xAB, 0}, {28, 0x0312, VADRE_ERR_PARAM, 0, 0},
                  {9, 0x8312, VADRE_ERR_PARAM, 0, 0}};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.type);
        store_ = {};
        store_.regs[f.type] = 0x1000;
        store_.regs[f.type + 1] = 0x2;
        store_.regs[f.type + 2] = 0x55;
        store_.regs[f.type + 3] = f.flags;
        vadre_fault fault{};
        EXPECT_EQ(vadre_get_fault_pf(&hw_, f.type, &fault), f.result);
        if (f.result == 0) {
            EXPECT_EQ(fault.address, 0x200001000ull);
            EXPECT_EQ(fault.specinfo, 0x55u);
            EXPECT_EQ(fault.type, f.fault_type);
            EXPECT_EQ(fault.func, f.func);
            EXPECT_EQ(store_.writes, (std::vector<std::pair<UINT32, UINT32>>{{f.type + 3, 0x8000}}));
        } else {
            EXPECT_TRUE(store_.writes.empty());
        }
    }
    EXPECT_EQ(vadre_get_fault_pf(&hw_, 8, nullptr), VADRE_ERR_PARAM);

    const struct {
        vadre_bus_speed speed;
        UINT8 itr_scale;
        UINT32 dma;
    } speeds[] = {{vadre_bus_speed_5000, 1, 0x04008111}, {vadre_bus_speed_8000, 0, 0x04808111},
                  {vadre_bus_speed_2500, 2, 0x03808111}, {vadre_bus_speed_unknown, 0, 0x8111}};
    for (const auto &c : speeds) {
        store_ = {};
        hw_.bus.speed = c.speed;
        hw_.mac.default_vid = 3;
        ASSERT_EQ(vadre_init_hw_pf(&hw_), 0);
        EXPECT_EQ(hw_.mac.itr_scale, c.itr_scale);
        EXPECT_EQ(Reg(0x20C3), c.dma);
        EXPECT_EQ(Reg(0x20C5), 0x300FF6u);
        EXPECT_EQ(Reg(0x31), 0xFFFFu);
        EXPECT_EQ(Reg(0x12802 + 2 * 254), 254u);
        EXPECT_EQ(Reg(0x800C + 0x40 * 255), 8u * 255 | 0x50000);
        EXPECT_EQ(Reg(0x8007 + 0x40 * 255), 3u << 16 | 0x1000003F);
        EXPECT_EQ(Reg(0x4003 + 0x40 * 255), 0xA220u);
        EXPECT_EQ(hw_.mac.max_queues, 128);
    }

    // An emulation part whose switch manager has not written yet gets the map answer from the PF itself.
    store_ = {};
    sent_.clear();
    hw_.fpga = TRUE;
    store_.regs[0x18400] = 1;
    ASSERT_EQ(vadre_request_lport_map_pf(&hw_), 0);
    EXPECT_EQ(Reg(0x18401), 0x00810100u);
    EXPECT_EQ(Reg(0x18402), 0x00400001u);
    EXPECT_EQ(Reg(0x18403), 0xFF007000u);
    EXPECT_EQ(Reg(0x18400), 4u);
    EXPECT_EQ(Ids(&hw_.mbx), (std::vector<UINT32>{0x100}));
    store_ = {};
    store_.regs[0x18400] = 5;
    ASSERT_EQ(vadre_request_lport_map_pf(&hw_), 0);
    EXPECT_EQ(store_.writes.size(), 0u) << "written already: nothing";
}


// What a VF asks of its PF, one message each (or a refusal with nothing sent), and what it takes from the PF's
// messages: its address and default VLAN, and whether its port is ready.
TEST_F(VadreIov, VfRequestsAndThePfsAnswers) {
    vadre_hw vf{};
    vf.back = &adapter_;
    vf.hw_addr = &dummy_;
    vf.mac.type = vadre_mac_vf;
    ASSERT_EQ(vadre_init_ops_vf(&vf), 0);
    vf.mbx.ops.enqueue_tx = Capture;
    const UINT8 own[6] = {0x02, 0x00, 0x00, 0x07, 0x10, 0x01}, other[6] = {0x02, 0, 0, 7, 0x10, 0x02};
    const UINT8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09}, zero[6] = {};
    std::copy(own, own + 6, vf.mac.perm_addr);
    struct Case {
        const char *name;
        std::function<INT32()> call;
        INT32 result;
        INT32 id;        // the message sent, -1 none
        UINT16 attr;     // its attribute
        std::optional<UINT32> value;   // the attribute's first dword (a value attribute)
        const UINT8 *mac;              // or its MAC and VLAN (a MAC/VLAN attribute)
        UINT16 vlan;
    };
    const Case cases[] = {
        {"VLAN 7 set", [&] { return vadre_update_vlan_vf(&vf, 7, 0, TRUE); }, 0, 2, 0, 7u, nullptr, 0},
        {"VLAN range cleared", [&] { return vadre_update_vlan_vf(&vf, 0x00030010, 0, FALSE); }, 0, 2, 0, 0x00038010u, nullptr, 0},
        {"VLAN on another VSI", [&] { return vadre_update_vlan_vf(&vf, 7, 1, TRUE); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"VLAN 4096", [&] { return vadre_update_vlan_vf(&vf, 0x1000, 0, TRUE); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"own address", [&] { return vadre_update_uc_addr_vf(&vf, 0, own, 5, TRUE, 0); }, 0, 2, 2, {}, own, 5},
        {"own address removed", [&] { return vadre_update_uc_addr_vf(&vf, 0, own, 5, FALSE, 0); }, 0, 2, 2, {}, own, 0x8005},
        {"another address", [&] { return vadre_update_uc_addr_vf(&vf, 0, other, 5, TRUE, 0); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"group as unicast", [&] { return vadre_update_uc_addr_vf(&vf, 0, group, 5, TRUE, 0); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"unicast VLAN 4096", [&] { return vadre_update_uc_addr_vf(&vf, 0, own, 4096, TRUE, 0); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"group", [&] { return vadre_update_mc_addr_vf(&vf, 0, group, 3, TRUE); }, 0, 2, 4, {}, group, 3},
        {"group removed", [&] { return vadre_update_mc_addr_vf(&vf, 0, group, 3, FALSE); }, 0, 2, 4, {}, group, 0x8003},
        {"zero as group", [&] { return vadre_update_mc_addr_vf(&vf, 0, zero, 3, TRUE); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"mode 2", [&] { return vadre_update_xcast_mode_vf(&vf, 0, 2); }, 0, 3, 1, 2u, nullptr, 0},
        {"mode 4", [&] { return vadre_update_xcast_mode_vf(&vf, 0, 4); }, VADRE_ERR_PARAM, -1, 0, {}, nullptr, 0},
        {"moderator", [&] { vadre_update_int_moderator_vf(&vf); return 0; }, 0, 1, 0xFFFF, {}, nullptr, 0},
        {"port enabled", [&] { return vadre_update_lport_state_vf(&vf, 0, 1, TRUE); }, 0, 3, 0xFFFF, {}, nullptr, 0},
        {"port disabled", [&] { return vadre_update_lport_state_vf(&vf, 0, 1, FALSE); }, 0, 3, 0, 0u, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent_.clear();
        vf.mac.dglort_map = 0xFFFF0000;
        EXPECT_EQ(c.call(), c.result);
        if (c.id < 0) {
            EXPECT_TRUE(sent_.empty());
            continue;
        }
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].to, &vf.mbx);
        EXPECT_EQ(sent_[0].Id(), c.id);
        if (c.attr == 0xFFFF) {
            EXPECT_EQ(sent_[0].msg.size(), 1u) << "no attribute";
        } else if (c.mac != nullptr) {
            UINT8 mac[6] = {};
            UINT16 vlan = 0;
            ASSERT_NE(sent_[0].Header(c.attr), nullptr);
            EXPECT_EQ(vadre_tlv_attr_get_mac_vlan(sent_[0].Header(c.attr), mac, &vlan), 0);
            EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), std::vector<UINT8>(c.mac, c.mac + 6));
            EXPECT_EQ(vlan, c.vlan);
        } else {
            EXPECT_EQ(sent_[0].Attr(c.attr), c.value);
        }
    }
    EXPECT_EQ(vf.mac.dglort_map, 0xFFFFu) << "a port request forgets the map until the PF answers";

    // The PF's answers.
    std::fill(vf.mac.perm_addr, vf.mac.perm_addr + 6, 0);
    EXPECT_EQ(vadre_msg_mac_vlan_vf(&vf, Incoming(2).Parsed(vadre_mac_vlan_msg_attr), &vf.mbx), VADRE_ERR_PARAM);
    ASSERT_EQ(vadre_msg_mac_vlan_vf(&vf, Incoming(2).MacVlan(3, own, 0x8123).Parsed(vadre_mac_vlan_msg_attr), &vf.mbx), 0);
    EXPECT_EQ(std::vector<UINT8>(vf.mac.perm_addr, vf.mac.perm_addr + 6), std::vector<UINT8>(own, own + 6));
    EXPECT_EQ(vf.mac.default_vid, 0x123);
    EXPECT_TRUE(vf.mac.vlan_override);
    ASSERT_EQ(vadre_msg_lport_state_vf(&vf, Incoming(3).Flag(2).Parsed(vadre_lport_state_msg_attr), &vf.mbx), 0);
    EXPECT_EQ(vf.mac.dglort_map, 0xFFFF0000u);
    ASSERT_EQ(vadre_msg_lport_state_vf(&vf, Incoming(3).Parsed(vadre_lport_state_msg_attr), &vf.mbx), 0);
    EXPECT_EQ(vf.mac.dglort_map, 0xFFFFu);
}


// On an emulation part the PF mirrors each switch-manager header into the manager's read window (version in bits
// 12-15, its own tail in bits 16-27, bits 0-11 1 for a version-0 header, else kept) before writing it; a real part
// writes only the header.
TEST_F(VadreIov, EmulationPartMirrorsTheSwitchManagerHeader) {
    for (const BOOLEAN emulation : {TRUE, FALSE}) {
        SCOPED_TRACE(emulation ? "emulation" : "real part");
        store_ = {};
        hw_.fpga = emulation;
        vadre_mbx_info sm{};
        ASSERT_EQ(vadre_sm_mbx_init(&hw_, &sm, vadre_msg_data_pf), 0);
        store_.regs[0x18400] = 0x00000ABC;
        ASSERT_EQ(sm.ops.connect(&hw_, &sm), 0);
        auto header = std::find_if(store_.writes.begin(), store_.writes.end(),
                                   [](const std::pair<UINT32, UINT32> &w) { return w.first == 0x18600; });
        ASSERT_NE(header, store_.writes.end());
        const UINT32 h = header->second;
        std::vector<std::pair<UINT32, UINT32>> before(store_.writes.begin(), header);
        if (emulation) {
            const UINT32 low = (h & 0xF000) == 0 ? 1 : 0xABC;
            ASSERT_GE(before.size(), 1u);
            EXPECT_NE(std::find(before.begin(), before.end(),
                                std::pair<UINT32, UINT32>{0x18400, (h & 0xF000) | (h & 0xFFF) << 16 | low}),
                      before.end());
        } else {
            for (const auto &w : before) EXPECT_NE(w.first, 0x18400u);
        }
    }
}

}  // namespace
}  // namespace module6_vadre_pf_test
