// The switch-host-interface shared code on the simulated card ("m701"), through stand-in adapters whose
// register operations are the adapter layer's (dword indexes, bit 31 for the global space), with the
// registers reached through the mapping and through driver requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "m701.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vadre_api.h"
#include "vadre_i.h"
#include "vekcodes.h"
#include "vekmemory.h"

namespace module6_vadre_m701_test {

namespace {

constexpr const char *kPf = "0000:0b:00.0";
constexpr const char *kVf = "0000:0b:10.0";
using simcard::Mode;
using simcard::ModeName;

class VadreM701 : public simcard::SimCardTest {
  protected:
    // Also called by tests at the top of a loop, before the first Start as well as after one, so
    // it has to work with empty lists and leave them empty. After it, pf_ and vf_ dangle until the
    // next Start.
    void TearDown() override {
        // Unmapping needs both the adapter and the simulated function's BAR address, so it comes
        // before the base teardown. Using kPf for every entry holds because Start gives a third
        // BAR to the PF alone.
        for (auto &[adapter, length] : globals_) {
            VekUnmapAddress(adapter->GlobalRegisterSet, sim::pci_function(kPf).bars[2].address, length);
        }
        globals_.clear();
        for (VEK_VADRE_INTERFACE *record : records_) delete record;
        records_.clear();
        SimCardTest::TearDown();
    }

    // A PF and VF 0 of one switch; `pf_keys` and `vf_keys` are extra keys of each function's object.
    void Start(const std::string &pf_keys = "", const std::string &vf_keys = "") {
        dir_ = "";
        // The extra keys are pasted directly before each function's closing brace, so a non-empty
        // string must begin with a comma. The PF's first BAR of 0x400000 bytes holds 0x100000
        // dwords, the limit the register access test relies on.
        const std::string machine =
            std::string(R"({"functions": [)") + R"({"location": ")" + kPf +
            R"(", "vendor": "0xC41A", "device": "0xF601", "model": "m701", "switch": "s0", "mac": "02:00:00:00:07:01",)"
            R"( "bars": [{"type": "mem32", "size": "0x400000"}, {"type": "mem32", "size": "0x2000"},)"
            R"( {"type": "mem32", "size": "0x4000000"}])" + pf_keys + "}, " + R"({"location": ")" + kVf +
            R"(", "vendor": "0xC41A", "device": "0xF60A", "model": "m701", "switch": "s0", "vf": 0,)"
            R"( "mac": "02:00:00:00:07:10", "bars": [{"type": "mem32", "size": "0x400000"}])" + vf_keys + "}]}";
        // A fatal assertion only leaves the function it stands in, so each nested call is wrapped
        // to stop Start as well; callers wrap Start for the same reason.
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine));
        ASSERT_NO_FATAL_FAILURE(Open(kPf, 0, 0xF601, &pf_));
        ASSERT_NO_FATAL_FAILURE(Open(kVf, 0x10, 0xF60A, &vf_));
    }

    // As the adapter layer prepares the record before the shared code comes up.
    void Open(const char *location, UINT8 device, UINT16 device_id, vadre_hw **hw) {
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(location, _VekMakePciLocation(0, 0x0B, device, 0), &adapter));
        // The callbacks, the back pointer and the ids must all be in place before
        // vadre_init_shared_code, which gets nothing but the shared part of the record.
        adapter->NdiFunctions.VekFuncReadMacRegister32 = _VekVadreReadMacRegister32;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = _VekVadreWriteMacRegister32;
        auto *record = new VEK_VADRE_INTERFACE{};
        // Handed to the fixture at once, so a fatal assertion further down cannot leak the record.
        records_.push_back(record);
        adapter->AdapterInterface = record;
        record->Shared.back = adapter;
        record->Shared.hw_addr = static_cast<UINT32 *>(adapter->RegisterSet);
        record->Shared.vendor_id = VADRE_VENDOR_ID;
        record->Shared.device_id = device_id;
        const sim::PciFunctionInfo info = sim::pci_function(location);
        // True for the PF only, as the VF is described with one BAR. The mapping is noted in
        // globals_ after it has succeeded, with the length the call left behind, so teardown never
        // unmaps something that was not mapped.
        if (info.bars.size() > 2) {
            UINT32 length = static_cast<UINT32>(info.bars[2].size);
            ASSERT_EQ(VekMmapAddress(&adapter->GlobalRegisterSet, info.bars[2].address, &length), VEK_SUCCESS);
            globals_.emplace_back(adapter, length);
            record->IsBar4Enabled = TRUE;
        }
        ASSERT_EQ(vadre_init_shared_code(&record->Shared), 0);
        *hw = &record->Shared;
    }
    VEK_ADAPTER_HANDLE Adapter(vadre_hw *hw) const { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }
    VEK_VADRE_INTERFACE *Record(vadre_hw *hw) const { return static_cast<VEK_VADRE_INTERFACE *>(Adapter(hw)->AdapterInterface); }

    // Keeps the lines that begin with the prefix, in the order the card logged them; rfind with
    // position 0 can match only at the start of a line.
    std::vector<std::string> Log(const char *location, const std::string &prefix) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m701_log(location))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    vadre_hw *pf_ = nullptr, *vf_ = nullptr;
    std::vector<VEK_VADRE_INTERFACE *> records_;
    std::vector<std::pair<VEK_ADAPTER_HANDLE, UINT32>> globals_;
};

// Needs no card, since the type is worked out from the two ids alone. 0xF604 shows that an id next
// to known ones is refused, and 0xC41B that a known device id does not count under another vendor.
TEST(VadreIdentification, DeviceTable) {
    struct Case {
        UINT16 vendor, device;
        INT32 result;
        vadre_mac_type type;
    };
    const Case cases[] = {{0xC41A, 0xF601, 0, vadre_mac_pf}, {0xC41A, 0xF602, 0, vadre_mac_pf},
                          {0xC41A, 0xF603, 0, vadre_mac_pf}, {0xC41A, 0xF60A, 0, vadre_mac_vf},
                          {0xC41A, 0xF604, -1, vadre_num_macs}, {0xC41B, 0xF601, -1, vadre_num_macs}};
    for (const Case &c : cases) {
        vadre_hw hw{};
        hw.vendor_id = c.vendor;
        hw.device_id = c.device;
        hw.mac.type = vadre_num_macs;  // a failure leaves it untouched
        EXPECT_EQ(vadre_set_mac_type(&hw), c.result) << std::hex << c.device;
        EXPECT_EQ(hw.mac.type, c.type) << std::hex << c.device;
    }
}

TEST_P(VadreM701, RegisterAccessByDwordIndex) {
    ASSERT_NO_FATAL_FAILURE(Start());
    VEK_ADAPTER_HANDLE pf = Adapter(pf_);
    struct Case {
        const char *name;
        bool emulation, bar4;
        UINT32 index;
        VEK_STATUS status;
        // For BAR 0 the dword is checked with peek; for BAR 2 the test checks the value read back
        // and the single "global" line in the log.
        UINT32 bar, dword;  // where the write lands
    };
    // An index is scaled by four: 0x40000001 would become 0x100000004, which cut to 32 bits is
    // byte 4, register 1, so the range check must not work on the wrapped product. 0xC0000001 does
    // the same once bit 31 is removed. With emulation the rest is already a byte offset:
    // 0x80000010 is byte 0x10, dword 4, while 0x83FFFFFE would end at byte 0x4000002, beyond the
    // 0x4000000-byte window.
    const Case cases[] = {
        {"BAR 0 dword index", false, true, 0x12A00, VEK_SUCCESS, 0, 0x12A00},
        {"last BAR 0 dword", false, true, 0xFFFFF, VEK_SUCCESS, 0, 0xFFFFF},
        {"past BAR 0", false, true, 0x100000, VEK_INVALID_MAC_REGISTER, 0, 0},
        {"index times four wrapping to register 1", false, true, 0x40000001, VEK_INVALID_MAC_REGISTER, 0, 0},
        {"global register", false, true, 0x80000003, VEK_SUCCESS, 2, 3},
        {"global without BAR 4", false, false, 0x80000003, VEK_FEATURE_NOT_ENABLED_IN_HW, 0, 0},
        {"global index wrapping in BAR 4", false, true, 0xC0000001, VEK_INVALID_MAC_REGISTER, 0, 0},
        {"emulation: unscaled byte offset", true, true, 0x80000010, VEK_SUCCESS, 2, 4},
        {"emulation: unaligned offset", true, true, 0x80000011, VEK_INVALID_MAC_REGISTER, 0, 0},
        {"emulation: past the window", true, true, 0x83FFFFFE, VEK_INVALID_MAC_REGISTER, 0, 0},
    };
    UINT32 value = 0x5A000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record(pf_)->Shared.fpga = c.emulation ? TRUE : FALSE;
        Record(pf_)->IsBar4Enabled = c.bar4 ? TRUE : FALSE;
        sim::m701_clear_log(kPf);
        // A fresh value per case, so a read cannot pass on what an earlier case left in the
        // register.
        ++value;
        EXPECT_EQ(_VekVadreWriteMacRegister32(pf, c.index, value), c.status);
        UINT32 read = 0;
        EXPECT_EQ(_VekVadreReadMacRegister32(pf, c.index, &read), c.status);
        if (c.status != VEK_SUCCESS) {
            // A refused access must be stopped before the card: neither the write nor the read may
            // leave a trace.
            EXPECT_TRUE(sim::m701_log(kPf).empty());
            continue;
        }
        EXPECT_EQ(read, value);
        if (c.bar == 0) {
            EXPECT_EQ(sim::m701_peek(kPf, c.dword), value);
        }
        if (c.bar == 2) {
            EXPECT_EQ(Log(kPf, "global").size(), 1u);
        }
    }
    EXPECT_EQ(_VekVadreReadMacRegister32(pf, 0, nullptr), VEK_INVALID_PARAMETER);
}

TEST_P(VadreM701, BusInformationMsixAndAri) {
    struct Case {
        const char *link;
        vadre_bus_speed speed;
        vadre_bus_width width;
    };
    const Case cases[] = {{"2500x1", vadre_bus_speed_2500, vadre_bus_width_pcie_x1},
                          {"5000x4", vadre_bus_speed_5000, vadre_bus_width_pcie_x4},
                          {"8000x8", vadre_bus_speed_8000, vadre_bus_width_pcie_x8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        // Link and ARI state are part of the machine description, so every case needs a newly
        // loaded machine.
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(std::string(R"(, "pcie_link": ")") + c.link + R"(", "ari": true)"));
        ASSERT_EQ(vadre_get_bus_info(pf_), 0);
        EXPECT_EQ(pf_->bus.speed, c.speed);
        EXPECT_EQ(pf_->bus.width, c.width);
        EXPECT_EQ(pf_->bus.payload, vadre_bus_payload_128);
        EXPECT_EQ(pf_->bus_caps.speed, vadre_bus_speed_8000);
        EXPECT_EQ(pf_->bus_caps.width, vadre_bus_width_pcie_x8);
        EXPECT_EQ(pf_->bus_caps.payload, vadre_bus_payload_512);
        // The capability stays 8000 x8 in every case, so only the last link matches it. Comparing
        // the speed is enough here because no case pairs 8000 with a narrower width.
        EXPECT_EQ(vadre_is_slot_appropriate(pf_), c.speed == vadre_bus_speed_8000 ? TRUE : FALSE);
        EXPECT_EQ(pf_->mac.max_msix_vectors, 256);
        EXPECT_EQ(vadre_is_ari_hierarchy_pf(pf_), TRUE);
    }
}

TEST_P(VadreM701, PfResetInOrderAndItsFaults) {
    struct Case {
        const char *faults;
        INT32 result;
    };
    const Case cases[] = {{"", 0},
                          {R"(, "faults": {"reset_never_done": true})", VADRE_ERR_RESET_FAILED},
                          {R"(, "faults": {"dma_pending": true})", VADRE_ERR_DMA_PENDING}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start(c.faults));
        // Queue registers repeat every 0x40 dwords, so this is 0x80C6. The bit must be clear at
        // the end even when the reset fails, which shows that queues are stopped before the
        // outcome is decided.
        sim::m701_poke(kPf, 0x8006 + 0x40 * 3, 1u << 14);  // queue 3 running
        sim::m701_clear_log(kPf);
        EXPECT_EQ(vadre_reset_hw(pf_), c.result);
        const std::vector<std::string> log = Log(kPf, "write");
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log.front(), "write 0x00007 = 0x55555555");
        EXPECT_EQ(log[1], "write 0x12800 = 0x00000000");
        EXPECT_EQ(log[2], "write 0x12000 = 0x00000000");
        // Pending DMA ends the call before the reset is requested. A reset that never completes
        // has been requested, and the closing write to 0x18842 is still expected after it.
        const bool reset = std::find(log.begin(), log.end(), "write 0x020C3 = 0x20000000") != log.end();
        EXPECT_EQ(reset, c.result != VADRE_ERR_DMA_PENDING);
        if (reset) {
            EXPECT_EQ(log.back(), "write 0x18842 = 0x00000600");
        }
        EXPECT_EQ(sim::m701_peek(kPf, 0x8006 + 0x40 * 3) & (1u << 14), 0u);
    }
}

TEST_P(VadreM701, AddressesQueuesAndStuckQueue) {
    ASSERT_NO_FATAL_FAILURE(Start(R"(, "faults": {"queue_stuck": 2})"));
    ASSERT_EQ(vadre_read_mac_addr(pf_), 0);
    const UINT8 pf_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x01};
    EXPECT_TRUE(std::equal(pf_mac, pf_mac + 6, pf_->mac.perm_addr));
    ASSERT_EQ(vadre_read_mac_addr(vf_), 0);
    const UINT8 vf_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x10};
    EXPECT_TRUE(std::equal(vf_mac, vf_mac + 6, vf_->mac.addr));
    // The VLAN sits in the upper half: 0x0064 is 100. It is set before vadre_init_hw, after which
    // default_vid is expected to hold it.
    sim::m701_poke(kVf, 0x8007, 0x00640000);  // default VLAN 100
    ASSERT_EQ(vadre_init_hw(vf_), 0);
    EXPECT_EQ(vf_->mac.max_queues, 4);
    EXPECT_EQ(vf_->mac.default_vid, 100);
    ASSERT_EQ(vadre_reset_hw(vf_), 0);
    sim::m701_poke(kPf, 0x8006 + 0x40 * 2, 1u << 14);
    // The second argument is a count from queue 0: four queues include the stuck queue 2, two
    // queues stop short of it and succeed.
    EXPECT_EQ(vadre_disable_queues_generic(pf_, 4), VADRE_ERR_REQUESTS_PENDING);
    EXPECT_EQ(vadre_disable_queues_generic(pf_, 2), 0);
}

TEST_P(VadreM701, CountersCarryAndOwnerChangesAddNothing) {
    ASSERT_NO_FATAL_FAILURE(Start(R"(, "counters": {"0x03800": "0xFFFFFFF0", "0x0400A": "0x1", "0x0400C": "0xFFFFFFF0", "0x0400D": "0x1"})"));
    vadre_hw_stats stats{};
    pf_->mac.max_queues = 1;
    sim::m701_poke(kPf, 0x4006, 0x4);  // receive queue 0 owned by 1
    // Takes the present values as the base, so what the card had counted before does not show up
    // in the statistics.
    vadre_rebind_hw_stats(pf_, &stats);
    EXPECT_EQ(stats.timeout.count, 0u);
    sim::m701_poke(kPf, 0x3800, 0x10);  // +0x20 across the 32-bit wrap
    sim::m701_poke(kPf, 0x400A, 2);
    sim::m701_poke(kPf, 0x400C, 0x10);
    // The byte counter goes from 0x1FFFFFFF0 to 0x200000010, so both words have to be combined
    // before subtracting.
    sim::m701_poke(kPf, 0x400D, 0x2);  // +0x20 across the low word
    vadre_update_hw_stats(pf_, &stats);
    EXPECT_EQ(stats.timeout.count, 0x20u);
    EXPECT_EQ(stats.q[0].rx_packets.count, 1u);
    EXPECT_EQ(stats.q[0].rx_bytes.count, 0x20u);
    // The owner field moves from 1 to 2. The step from 2 to 5 packets is therefore not added but
    // becomes the new base, and the later 7 adds two, giving three in all.
    sim::m701_poke(kPf, 0x4006, 0x8);  // a new owner
    sim::m701_poke(kPf, 0x400A, 5);
    vadre_update_hw_stats(pf_, &stats);
    EXPECT_EQ(stats.q[0].rx_packets.count, 1u);
    sim::m701_poke(kPf, 0x400A, 7);
    vadre_update_hw_stats(pf_, &stats);
    EXPECT_EQ(stats.q[0].rx_packets.count, 3u);
}

TEST_P(VadreM701, PfVfMailboxOverTheCard) {
    ASSERT_NO_FATAL_FAILURE(Start(R"(, "faults": {"mbx_corrupt": 30})"));
    vadre_vf_info vf0{};
    // This mailbox belongs to the VF's entry on the PF side; pf_->mbx is a different one, used for
    // the switch manager.
    ASSERT_EQ(vadre_pfvf_mbx_init(pf_, &vf0.mbx, vadre_iov_msg_data_pf, 0), 0);
    vadre_mbx_info &pf = vf0.mbx;
    vadre_mbx_info &vf = vf_->mbx;
    // Return values are ignored on purpose of recovery: process reports errors while the two sides
    // reconnect, and the states are checked afterwards.
    auto alternate = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            pf.ops.process(pf_, &pf);
            vf.ops.process(vf_, &vf);
        }
    };
    ASSERT_EQ(pf.ops.connect(pf_, &pf), 0);
    ASSERT_EQ(vf.ops.connect(vf_, &vf), 0);
    alternate(3);
    ASSERT_EQ(pf.state, VADRE_STATE_OPEN);
    ASSERT_EQ(vf.state, VADRE_STATE_OPEN);
    EXPECT_EQ(Log(kPf, "control").front(), "control 0x18800 = 0x3A");
    EXPECT_EQ(Log(kVf, "control").front(), "control 0x00010 = 0x3A");
    EXPECT_EQ(Log(kVf, "control")[1], "control 0x00010 = 0x18");
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    vadre_tlv_msg_test_create(msg, 0x2FFE);
    // A non-zero start value, so that 0 can only come from the peer's answer.
    vf.test_result = 1;
    ASSERT_EQ(vf.ops.enqueue_tx(vf_, &vf, msg), 0);
    alternate(20);
    EXPECT_EQ(vf.test_result, 0);
    // The PF's message meets the corrupted dword (the PF's 30th window write): the VF answers with an error
    // header carrying -497, the PF drops the message and both connect again.
    pf.test_result = 1;
    ASSERT_EQ(pf.ops.enqueue_tx(pf_, &pf, msg), 0);
    // The PF has not processed since enqueueing, so enqueue_tx itself must have put the first part
    // into the window.
    EXPECT_EQ(vf.ops.process(vf_, &vf), VADRE_MBX_ERR_CRC);
    EXPECT_EQ(sim::m701_peek(kVf, 0x28) & 0xF, 0xEu);
    EXPECT_EQ(sim::m701_peek(kVf, 0x28) >> 16, static_cast<UINT16>(VADRE_MBX_ERR_CRC));
    alternate(10);
    EXPECT_EQ(pf.tx_dropped, 1u);
    // Still the start value: the dropped message is not sent again by itself, so the test enqueues
    // it anew.
    EXPECT_EQ(pf.test_result, 1);
    pf.test_result = 1;
    ASSERT_EQ(pf.ops.enqueue_tx(pf_, &pf, msg), 0);
    alternate(20);
    EXPECT_EQ(pf.test_result, 0);
    vf.ops.disconnect(vf_, &vf);
    pf.ops.disconnect(pf_, &pf);
    EXPECT_EQ(pf.state, VADRE_STATE_CLOSED);
    EXPECT_EQ(vf.state, VADRE_STATE_CLOSED);
    EXPECT_TRUE(sim::m701_log_problems(kPf).empty());
    EXPECT_TRUE(sim::m701_log_problems(kVf).empty());
}

TEST_P(VadreM701, SwitchManagerMessages) {
    // The pvid holds VLAN 5 above glort 0x7000. The error number 513 is 0x201, the id of the last
    // request in the expected list.
    ASSERT_NO_FATAL_FAILURE(Start(R"(, "pvid": "0x00057000", "faults": {"sm_error": 513})"));
    vadre_mbx_info &sm = pf_->mbx;
    auto process = [&](int times) {
        for (int i = 0; i < times; ++i) EXPECT_EQ(sm.ops.process(pf_, &sm), 0);
    };
    ASSERT_EQ(sm.ops.connect(pf_, &sm), 0);
    process(3);
    ASSERT_EQ(sm.state, VADRE_STATE_OPEN);
    // The host state asks for the map; a later call finds it and reports the switch ready.
    BOOLEAN ready = TRUE;
    EXPECT_EQ(vadre_get_host_state_pf(pf_, &ready), 0);
    EXPECT_EQ(ready, FALSE);
    EXPECT_EQ(Log(kPf, "sm message").back(), "sm message 0x0100");
    process(1);
    // Mask 0xFF00 over value 0x7000: 0x7001 masked gives 0x7000 and belongs to the map, 0x6001
    // gives 0x6000 and is refused below without a message.
    EXPECT_EQ(pf_->mac.dglort_map, 0xFF007000u);
    EXPECT_EQ(pf_->mac.default_vid, 5);  // the port VLAN message after the map
    EXPECT_EQ(vadre_get_host_state_pf(pf_, &ready), 0);
    EXPECT_EQ(ready, TRUE);
    // Requests reach the switch manager with their attributes.
    const UINT8 mac[6] = {0x02, 0x00, 0x00, 0x00, 0x07, 0x55};
    EXPECT_EQ(vadre_update_xcast_mode_pf(pf_, 0x7001, 2), 0);
    EXPECT_EQ(vadre_update_lport_state_pf(pf_, 0x7001, 1, TRUE), 0);
    EXPECT_EQ(vadre_update_uc_addr_pf(pf_, 0x7001, mac, 10, TRUE, 0), 0);
    EXPECT_EQ(vadre_update_uc_addr_pf(pf_, 0x6001, mac, 10, TRUE, 0), VADRE_ERR_PARAM);  // not a glort of the map
    process(2);
    EXPECT_EQ(vadre_update_lport_state_pf(pf_, 0x7001, 1, FALSE), 0);
    process(3);
    // Mode or port count is packed above the glort, so mode 2 on 0x7001 reads 0x00027001. The
    // address is split into its last four bytes, 0x00000755, and VLAN 10 above its first two,
    // 0x000A0200. Disabling the port sends two messages, mode 3 and then 0x0201, where enabling
    // sent one.
    const std::vector<std::string> expected = {
        "sm message 0x0100",
        "sm message 0x0001 2:0x00027001",
        "sm message 0x0200 12:0x00017001",
        "sm message 0x0002 3:0x00000755,0x000A0200,0x00007001",
        "sm message 0x0001 2:0x00037001",
        "sm message 0x0201 12:0x00017001",
    };
    EXPECT_EQ(Log(kPf, "sm message"), expected);
    // The switch manager's error report fills the record.
    EXPECT_EQ(pf_->swapi.status, 1u);
    EXPECT_EQ(pf_->swapi.mac.used, 2u);
    EXPECT_EQ(pf_->swapi.ffu.avail, 7u);
    EXPECT_EQ(sm.rx_parse_err, 0u);
    sm.ops.disconnect(pf_, &sm);
    EXPECT_EQ(sm.state, VADRE_STATE_CLOSED);
}

// Each fixture test runs once per mode; the device table test stands outside the fixture and runs
// once.
INSTANTIATE_TEST_SUITE_P(Modes, VadreM701, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace
}  // namespace module6_vadre_m701_test
