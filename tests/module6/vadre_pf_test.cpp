// PF operations of the switch-host-interface shared code that only write registers (VLAN table, glort map,
// VF resources) and the bounded counter loops, through a stand-in adapter over a register store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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

}  // namespace
}  // namespace module6_vadre_pf_test
