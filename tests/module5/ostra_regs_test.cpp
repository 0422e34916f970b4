// The 40 Gb shared code's register routines, self-tests and partition start-up, the switch read at bring-up
// and the admin-queue pass-through, on an opened simulated "m502".
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_regs_test {

namespace {

using ostracard::kPort0;

class OstraRegs : public ostracard::OstraCard {
  protected:
    // Opens function 0 of a two-function "m502" on its PF set; `faults` is the body of function 0's "faults" object.
    void Open(const std::string &faults = "", const std::vector<uint16_t> &image = sim::m502_shadow_ram()) {
        WriteNvm(image, "ostra-regs");
        ASSERT_NO_FATAL_FAILURE(LoadCard("0x5C28", "m502", faults, "", 2));
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0xF0000000), VEK_SUCCESS);
        iface_ = _VekOstraInterface(handle_);
        hw_ = &iface_->Shared;
        sim::m502_clear_log(kPort0);
    }

    VEK_OSTRA_INTERFACE *iface_ = nullptr;
    ostra_hw *hw_ = nullptr;
};

// ---- Self-tests ------------------------------------------------------------------------------------------------

// The card reports 64 transmit queue pairs and 129 vectors: 64 registers of the queue block and 128 of each
// interrupt block are tested, the register after them not. A second run with no counts tests the table's.
TEST_F(OstraRegs, RegisterTestCountsComeFromEachRunsCapabilities) {
    struct Case {
        const char *stuck;
        bool counts;  // the capabilities' counts (else both 0)
        INT32 expected;
    };
    const Case cases[] = {
        {"", true, OSTRA_SUCCESS},
        {"0x1040FC:0x1", true, OSTRA_ERR_DIAG_TEST_FAILED},  // queue register 63
        {"0x104100:0x1", true, OSTRA_SUCCESS},               // queue register 64: not tested
        {"0x3C1FC:0x1", true, OSTRA_ERR_DIAG_TEST_FAILED},   // vector register 127
        {"0x3C200:0x1", true, OSTRA_SUCCESS},
        {"0x1040FC:0x1", false, OSTRA_SUCCESS},  // the table's single queue register
        {"0x104000:0x1", false, OSTRA_ERR_DIAG_TEST_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stuck) + (c.counts ? " with counts" : " without counts"));
        TearDown();
        Open(*c.stuck ? std::string("\"reg_stuck\": \"") + c.stuck + "\"" : "");
        ASSERT_EQ(hw_->func_caps.num_tx_qp, 64u);
        ASSERT_EQ(hw_->func_caps.num_msix_vectors, 129u);
        if (!c.counts) hw_->func_caps.num_tx_qp = hw_->func_caps.num_msix_vectors = 0;
        EXPECT_EQ(ostra_diag_reg_test(hw_), c.expected);
        // The list itself is never changed by a run.
        EXPECT_EQ(ostra_reg_list[0].elements, 1u);
        EXPECT_EQ(ostra_reg_list[2].elements, 1u);
        // A failing register holds its own value again, not the pattern.
        if (*c.stuck) {
            EXPECT_EQ(Reg(static_cast<UINT32>(std::stoul(c.stuck, nullptr, 16))), 0u);
        }
    }
}

// Counts a faulty firmware announces are cut to each block's registers in the family's map: 512 for each vector
// block, 2048 for the queue blocks. Past a block nothing answers, so a register test that ran on there would fail;
// the last register of each block is still tested.
TEST_F(OstraRegs, RegisterTestCountsStayInsideTheirBlocks) {
    struct Case {
        const char *caps, *stuck;
        INT32 expected;
    };
    const Case cases[] = {
        {"\"caps_msix_vectors\": 4000", "", OSTRA_SUCCESS},
        {"\"caps_msix_vectors\": 4000", "0x307FC:0x1", OSTRA_ERR_DIAG_TEST_FAILED},  // vector block 0x30000's last
        {"\"caps_msix_vectors\": 4000", "0x317FC:0x1", OSTRA_ERR_DIAG_TEST_FAILED},  // vector block 0x31000's last
        {"\"caps_msix_vectors\": 4000", "0x3DFFC:0x1", OSTRA_ERR_DIAG_TEST_FAILED},  // queue-cause block's last
        {"\"caps_tx_queues\": 5000", "", OSTRA_SUCCESS},
        {"\"caps_tx_queues\": 5000", "0x105FFC:0x1", OSTRA_ERR_DIAG_TEST_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.caps) + " " + c.stuck);
        TearDown();
        Open(std::string(c.caps) + (*c.stuck ? std::string(", \"reg_stuck\": \"") + c.stuck + "\"" : ""));
        EXPECT_TRUE(hw_->func_caps.num_msix_vectors == 4000 || hw_->func_caps.num_tx_qp == 5000);
        EXPECT_EQ(ostra_diag_reg_test(hw_), c.expected);
    }
}

TEST_F(OstraRegs, EepromTestChecksWordZeroAndTheChecksum) {
    for (UINT16 word0 : {UINT16{0x4040}, UINT16{0x40C0}, UINT16{0x4000}}) {
        SCOPED_TRACE(word0);
        TearDown();
        std::vector<uint16_t> image = sim::m502_shadow_ram();
        image[0] = word0;
        image[0x3F] = sim::m502_checksum(image);
        Open("", image);
        EXPECT_EQ(ostra_diag_eeprom_test(hw_), word0 == 0x4040 ? OSTRA_SUCCESS : OSTRA_ERR_DIAG_TEST_FAILED);
    }
    // A broken checksum fails through the checksum rule.
    TearDown();
    std::vector<uint16_t> image = sim::m502_shadow_ram();
    image[0] = 0x4040;
    image[0x3F] = static_cast<uint16_t>(sim::m502_checksum(image) + 1);
    Open("", image);
    EXPECT_NE(ostra_diag_eeprom_test(hw_), OSTRA_SUCCESS);
    EXPECT_EQ(ostra_diag_fw_alive_test(hw_), OSTRA_SUCCESS);
}

// The loopback self-test hands its mode to the firmware as it stands; a refused command fails the test.
TEST_F(OstraRegs, LoopbackModeGoesToTheFirmwareAsGiven) {
    Open("\"aq_error\": \"0x0618:2\"");
    const ostra_lb_mode mode = 0x8102;
    EXPECT_EQ(ostra_diag_set_loopback(hw_, mode), OSTRA_ERR_DIAG_TEST_FAILED);
    const std::vector<sim::AqCommand> sent = Commands(0x0618);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].desc.param[0] & 0xFFFF, 0x8102u);
}

// ---- Bring-up on the PF set, switch commands -------------------------------------------------------------------

TEST_F(OstraRegs, BringUpReadsTheSwitchAndWritesTheFilterControl) {
    Open();
    EXPECT_EQ(iface_->MacSeid, 2u);
    EXPECT_EQ(iface_->PfSeid, 16u);
    EXPECT_EQ(iface_->VsiSeid, 512u);
    EXPECT_EQ(iface_->VsiCtx.seid, 512);
    EXPECT_EQ(iface_->VsiCtx.uplink_seid, 2);
    EXPECT_EQ(iface_->VsiCtx.vsis_unallocated, 383);
    EXPECT_FALSE(iface_->IsVebEnabled);
    ASSERT_NE(iface_->SwitchConfig, nullptr);
    // Ethertype and MAC/VLAN filters on, sizes 0, through the receive-control command of API 1.5.
    EXPECT_EQ(Reg(OSTRA_PFQF_CTL_0), 0xC0000u);
    ExpectCleanLog();
}

TEST_F(OstraRegs, MacVlanMarksMulticastAndAFullSwitchAnswersPerElement) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "switch full" : "room");
        TearDown();
        Open(full ? "\"switch_full\": true" : "");
        ostra_aqc_add_macvlan_element_data list[2] = {};
        const UINT8 multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, unicast[6] = {0x02, 0x1B, 0x21, 0, 0, 1};
        std::memcpy(list[0].mac_addr, multicast, 6);
        std::memcpy(list[1].mac_addr, unicast, 6);
        const INT32 status = ostra_aq_add_macvlan(hw_, 512, list, 2, nullptr);
        const auto sent = Commands(ostra_aqc_opc_add_macvlan);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].buffer[8], 0x10);   // flags of the multicast element
        EXPECT_EQ(sent[0].buffer[24], 0x00);  // the unicast element unchanged
        EXPECT_EQ(list[0].flags, 0x10);
        if (full) {
            EXPECT_EQ(status, OSTRA_ERR_ADMIN_QUEUE_ERROR);
            EXPECT_EQ(hw_->aq.asq_last_status, 16);  // ENOSPC
            EXPECT_EQ(list[0].match_method, 0xFF);
            EXPECT_EQ(list[1].match_method, 0xFF);
        } else {
            EXPECT_EQ(status, OSTRA_SUCCESS);
        }
        ExpectCleanLog();
    }
}

// The tenant id of a Geneve filter is shifted in what is sent, never in the caller's list: sending it twice
// sends the same bytes.
TEST_F(OstraRegs, GeneveTenantIdsAreShiftedOncePerSend) {
    Open();
    ostra_aqc_add_remove_cloud_filters_element_data filters[2] = {};
    filters[0].flags = OSTRA_AQC_CLOUD_TNL_TYPE_GENEVE << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[0].tenant_id = 0x12345;
    filters[1].flags = 1 << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[1].tenant_id = 0x12345;
    ostra_aq_add_cloud_filters(hw_, 512, filters, 2);
    ostra_aq_add_cloud_filters(hw_, 512, filters, 2);
    EXPECT_EQ(filters[0].tenant_id, 0x12345u);
    const auto sent = Commands(ostra_aqc_opc_add_cloud_filters);
    ASSERT_EQ(sent.size(), 2u);
    for (const sim::AqCommand &command : sent) {
        UINT32 geneve = 0, other = 0;
        std::memcpy(&geneve, command.buffer.data() + 32, 4);
        std::memcpy(&other, command.buffer.data() + 64 + 32, 4);
        EXPECT_EQ(geneve, 0x1234500u);
        EXPECT_EQ(other, 0x12345u);
    }
    EXPECT_EQ(ostra_aq_remove_cloud_filters(hw_, 512, nullptr, 1), OSTRA_ERR_PARAM);
}

// ---- The firmware's switch ---------------------------------------------------------------------------------------

UINT16 Param16(const sim::AqCommand &command, size_t at) {
    UINT16 value = 0;
    std::memcpy(&value, reinterpret_cast<const UINT8 *>(command.desc.param) + at, 2);
    return value;
}

// A VSI added keeps its properties; a VEB joins a port's MAC to a VSI or floats; the switch configuration lists
// what the function holds, one element a read from each start seid; elements go in the order they hang.
TEST_F(OstraRegs, VsisAndVebsAreElementsOfTheSwitch) {
    Open();
    const sim::AqSwitch &model = sim::m502_switch(kPort0);
    ostra_vsi_context ctx{};
    ctx.uplink_seid = 2;
    ctx.connection_type = 1;
    ctx.info.valid_sections = 0x1;
    ctx.info.pvid = 7;
    ctx.info.queue_mapping[0] = 5;
    ASSERT_EQ(ostra_aq_add_vsi(hw_, &ctx, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(ctx.seid, 528);
    EXPECT_EQ(ctx.vsi_number, 16);
    EXPECT_EQ(ctx.vsis_allocated, 2);
    EXPECT_EQ(ctx.vsis_unallocated, 382);
    ostra_vsi_context got{};
    got.seid = ctx.seid;
    ASSERT_EQ(ostra_aq_get_vsi_params(hw_, &got, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(std::memcmp(&got.info, &ctx.info, sizeof got.info), 0);
    EXPECT_EQ(got.vsi_number, 16);

    UINT16 veb = 0, floating = 0;
    ASSERT_EQ(ostra_aq_add_veb(hw_, 2, ctx.seid, 0x1, TRUE, &veb, TRUE, nullptr), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_aq_add_veb(hw_, 0, 0, 0x3, FALSE, &floating, FALSE, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(veb, 288);
    EXPECT_EQ(floating, 289);
    // Uplink 0 with a downlink: refused before anything is sent.
    EXPECT_EQ(ostra_aq_add_veb(hw_, 0, ctx.seid, 0, FALSE, nullptr, TRUE, nullptr), OSTRA_ERR_PARAM);
    const auto sent = Commands(ostra_aqc_opc_add_veb);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Param16(sent[0], 4), 0x0002);  // default port, statistics
    EXPECT_EQ(Param16(sent[1], 4), 0x0015);  // floating, not the default port, no statistics
    EXPECT_EQ(model.elements().at(288).uplink, 2);
    EXPECT_EQ(model.elements().at(288).downlink, 528);
    EXPECT_EQ(model.elements().at(289).enabled_tc, 0x3);
    struct VebCase {
        UINT16 seid, switch_id, statistic;
        BOOLEAN floating;
    };
    for (const VebCase &c : {VebCase{288, 0, 1, FALSE}, VebCase{289, 1, 0, TRUE}}) {
        UINT16 switch_id = 0xFFFF, statistic = 0xFFFF, used = 0, free_vebs = 0;
        BOOLEAN is_floating = 2;
        ASSERT_EQ(ostra_aq_get_veb_parameters(hw_, c.seid, &switch_id, &is_floating, &statistic, &used, &free_vebs,
                                              nullptr),
                  OSTRA_SUCCESS);
        EXPECT_EQ(switch_id, c.switch_id);
        EXPECT_EQ(is_floating, c.floating);
        EXPECT_EQ(statistic, c.statistic);
        EXPECT_EQ(used, 2);
        EXPECT_EQ(free_vebs, 14);
    }

    // Room for one element a read: each answer names the seid to ask from next.
    std::vector<std::pair<UINT8, UINT16>> listed;
    UINT16 next = 0;
    do {
        alignas(8) UINT8 answer[32] = {};
        ASSERT_EQ(ostra_aq_get_switch_config(hw_, answer, sizeof answer, &next, nullptr), OSTRA_SUCCESS);
        ostra_aqc_get_switch_config_header_resp header;
        ostra_aqc_switch_config_element_resp element;
        std::memcpy(&header, answer, sizeof header);
        std::memcpy(&element, answer + 16, sizeof element);
        EXPECT_EQ(header.num_reported, 1);
        EXPECT_EQ(header.num_total, 6);
        listed.emplace_back(element.element_type, element.seid);
    } while (next != 0 && listed.size() < 10);
    EXPECT_EQ(listed, (std::vector<std::pair<UINT8, UINT16>>{{1, 2}, {2, 16}, {19, 512}, {17, 288}, {17, 289}, {19, 528}}));

    // The VSI under a VEB stays until the VEB is gone; a function's own VSI stays for good.
    struct DeleteCase {
        UINT16 seid;
        INT32 status;
        UINT16 firmware;
    };
    for (const DeleteCase &c : {DeleteCase{528, OSTRA_ERR_ADMIN_QUEUE_ERROR, OSTRA_AQ_RC_EBUSY},
                                DeleteCase{288, OSTRA_SUCCESS, 0}, DeleteCase{528, OSTRA_SUCCESS, 0},
                                DeleteCase{512, OSTRA_ERR_ADMIN_QUEUE_ERROR, OSTRA_AQ_RC_EPERM}}) {
        SCOPED_TRACE(c.seid);
        EXPECT_EQ(ostra_aq_delete_element(hw_, c.seid, nullptr), c.status);
        if (c.status != OSTRA_SUCCESS) {
            EXPECT_EQ(hw_->aq.asq_last_status, c.firmware);
        }
    }
    EXPECT_EQ(model.elements().count(528), 0u);
    EXPECT_EQ(model.find_vsi(528), nullptr);
    // A port virtualizer joins a port's MAC to a VSI; a PF in the MAC's place is refused.
    UINT16 pv = 0;
    ASSERT_EQ(ostra_aq_add_pvirt(hw_, 0, 2, 512, &pv), OSTRA_SUCCESS);
    EXPECT_EQ(pv, 320);
    EXPECT_EQ(model.elements().at(320).type, 18);
    EXPECT_EQ(model.elements().at(320).downlink, 512);
    EXPECT_EQ(ostra_aq_add_pvirt(hw_, 0, 16, 512, &pv), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EINVAL);
    EXPECT_EQ(ostra_aq_delete_element(hw_, 320, nullptr), OSTRA_SUCCESS);
    ExpectCleanLog();
    // A seid the switch never held is the checker's.
    EXPECT_EQ(ostra_aq_delete_element(hw_, 700, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    EXPECT_EQ(sim::m502_log_problems(kPort0), std::vector<std::string>{"pf0 command 0x0243 names unknown seid 700"});
}

// VLAN filters answer per element, also when the switch is full; the receive-only promiscuous bit travels only
// to a firmware of API 1.5 or later, and a firmware of API 1.4 refuses it.
TEST_F(OstraRegs, VlanFiltersAndPromiscuousFlagsPerVsi) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "switch full" : "room");
        TearDown();
        Open(full ? "\"switch_full\": true" : "");
        const sim::AqSwitch &model = sim::m502_switch(kPort0);
        ostra_aqc_add_remove_vlan_element_data vlans[3] = {};
        vlans[0].vlan_tag = 10;
        vlans[1].vlan_tag = 20;
        vlans[2].vlan_tag = 10;
        const INT32 added = ostra_aq_add_vlan(hw_, 512, vlans, 3, nullptr);
        if (full) {
            EXPECT_EQ(added, OSTRA_ERR_ADMIN_QUEUE_ERROR);
            EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOSPC);
            for (const auto &v : vlans) EXPECT_EQ(v.result, 0xFF);
            EXPECT_TRUE(model.find_vsi(512)->vlans.empty());
            ostra_aqc_add_remove_cloud_filters_element_data cloud[2] = {};
            cloud[1].tenant_id = 1;
            EXPECT_EQ(ostra_aq_add_cloud_filters(hw_, 512, cloud, 2), OSTRA_ERR_ADMIN_QUEUE_ERROR);
            EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOSPC);
            EXPECT_EQ(cloud[0].allocation_result, 0xFF);
            EXPECT_EQ(cloud[1].allocation_result, 0xFF);
            EXPECT_TRUE(model.cloud_filters().empty());
            continue;
        }
        EXPECT_EQ(added, OSTRA_SUCCESS);
        for (const auto &v : vlans) EXPECT_EQ(v.result, 0);
        EXPECT_EQ(model.find_vsi(512)->vlans, (std::vector<uint16_t>{10, 20}));
        vlans[0].vlan_tag = 20;
        vlans[1].vlan_tag = 30;
        EXPECT_EQ(ostra_aq_remove_vlan(hw_, 512, vlans, 2, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
        EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
        EXPECT_EQ(vlans[0].result, 0);
        EXPECT_EQ(vlans[1].result, 0xFF);
        EXPECT_EQ(model.find_vsi(512)->vlans, (std::vector<uint16_t>{10}));
        ExpectCleanLog();
    }

    struct PromiscCase {
        const char *api;
        BOOLEAN set, rx_only;
        UINT16 flags, valid, held;
    };
    const PromiscCase cases[] = {
        {"1.4", TRUE, TRUE, 0x0001, 0x0001, 0x0001},
        {"1.5", TRUE, TRUE, 0x8001, 0x8001, 0x8001},
        {"1.5", TRUE, FALSE, 0x0001, 0x8001, 0x0001},
        {"1.5", FALSE, TRUE, 0x0000, 0x8001, 0x0000},
    };
    for (const PromiscCase &c : cases) {
        SCOPED_TRACE(std::string(c.api) + (c.set ? " set" : " clear") + (c.rx_only ? " rx only" : ""));
        TearDown();
        Open(std::string("\"api_version\": \"") + c.api + "\"");
        const sim::AqSwitch &model = sim::m502_switch(kPort0);
        ASSERT_EQ(ostra_aq_set_vsi_broadcast(hw_, 512, TRUE, nullptr), OSTRA_SUCCESS);
        if (!c.set) {
            ASSERT_EQ(ostra_aq_set_vsi_unicast_promiscuous(hw_, 512, TRUE, nullptr, c.rx_only), OSTRA_SUCCESS);
        }
        ASSERT_EQ(ostra_aq_set_vsi_unicast_promiscuous(hw_, 512, c.set, nullptr, c.rx_only), OSTRA_SUCCESS);
        const sim::AqCommand sent = Commands(ostra_aqc_opc_set_vsi_promiscuous_modes).back();
        EXPECT_EQ(Param16(sent, 0), c.flags);
        EXPECT_EQ(Param16(sent, 2), c.valid);
        EXPECT_EQ(Param16(sent, 4), 512);
        EXPECT_EQ(model.find_vsi(512)->promiscuous, c.held | 0x0004);  // broadcast kept
        ExpectCleanLog();
    }
    // A library that believes the API is 1.5 sends the receive-only bit to a firmware of 1.4: refused, unchanged.
    TearDown();
    Open("\"api_version\": \"1.4\"");
    hw_->aq.api_min_ver = 5;
    EXPECT_EQ(ostra_aq_set_vsi_unicast_promiscuous(hw_, 512, TRUE, nullptr, TRUE), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EINVAL);
    EXPECT_EQ(sim::m502_switch(kPort0).find_vsi(512)->promiscuous, 0x0004);  // the broadcast flag it has from reset
    // Promiscuous on one VLAN is the VLAN's.
    EXPECT_EQ(ostra_aq_set_vsi_mc_promisc_on_vlan(hw_, 512, TRUE, 7, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(sim::m502_switch(kPort0).find_vsi(512)->vlan_promiscuous, (std::map<uint16_t, uint16_t>{{7, 0x0002}}));
}

// Cloud filters match on what was sent: a Geneve filter sent twice is one filter, and the same list removes it.
// Control filters count with and without a MAC; mirror rules get ids and count what is left.
TEST_F(OstraRegs, CloudControlAndMirrorFiltersKeepCountsAndIds) {
    Open();
    const sim::AqSwitch &model = sim::m502_switch(kPort0);
    ostra_aqc_add_remove_cloud_filters_element_data filters[2] = {};
    filters[0].flags = OSTRA_AQC_CLOUD_TNL_TYPE_GENEVE << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[0].tenant_id = 0x12345;
    filters[1].flags = 1 << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[1].tenant_id = 0x12345;
    filters[1].queue_number = 3;
    ASSERT_EQ(ostra_aq_add_cloud_filters(hw_, 512, filters, 2), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_aq_add_cloud_filters(hw_, 512, filters, 2), OSTRA_SUCCESS);
    ASSERT_EQ(model.cloud_filters().size(), 2u);
    UINT32 tenants[2];
    for (size_t i = 0; i < 2; ++i) std::memcpy(&tenants[i], model.cloud_filters()[i].match.data() + 32, 4);
    EXPECT_EQ(tenants[0], 0x1234500u);
    EXPECT_EQ(tenants[1], 0x12345u);
    EXPECT_EQ(model.cloud_filters()[1].queue, 3);
    ASSERT_EQ(ostra_aq_remove_cloud_filters(hw_, 512, filters, 2), OSTRA_SUCCESS);
    EXPECT_TRUE(model.cloud_filters().empty());
    EXPECT_EQ(ostra_aq_remove_cloud_filters(hw_, 512, filters, 2), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    EXPECT_EQ(filters[0].allocation_result, 0xFF);
    EXPECT_EQ(filters[1].allocation_result, 0xFF);

    // The flow-control drop filter (EtherType only) and a filter with a MAC.
    ostra_add_filter_to_drop_tx_flow_control_frames(hw_, 512);
    const UINT8 mac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x09};
    ostra_control_filter_stats stats{};
    ASSERT_EQ(ostra_aq_add_rem_control_packet_filter(hw_, mac, 0x88CC, 0x0004, 512, 3, TRUE, &stats, nullptr),
              OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 4>{stats.mac_etype_used, stats.etype_used, stats.mac_etype_free, stats.etype_free}),
              (std::array<UINT16, 4>{1, 1, 15, 15}));
    ASSERT_EQ(model.control_filters().size(), 2u);
    EXPECT_EQ(model.control_filters()[0].ethertype, 0x8808);
    EXPECT_EQ(model.control_filters()[0].flags, 0x000B);
    EXPECT_EQ(model.control_filters()[0].mac, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(model.control_filters()[1].mac, (std::array<uint8_t, 6>{0x02, 0x1B, 0x21, 0x00, 0x00, 0x09}));
    EXPECT_EQ(model.control_filters()[1].queue, 3);
    EXPECT_EQ(ostra_aq_add_rem_control_packet_filter(hw_, mac, 0x88CC, 0x0004, 512, 3, TRUE, &stats, nullptr),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EEXIST);
    ASSERT_EQ(ostra_aq_add_rem_control_packet_filter(hw_, mac, 0x88CC, 0x0004, 512, 0, FALSE, &stats, nullptr),
              OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 4>{stats.mac_etype_used, stats.etype_used, stats.mac_etype_free, stats.etype_free}),
              (std::array<UINT16, 4>{0, 1, 16, 15}));

    // Mirror rules on a VEB: a listed port rule and an all-ingress rule, then the table full.
    UINT16 veb = 0;
    ASSERT_EQ(ostra_aq_add_veb(hw_, 2, 512, 0x1, FALSE, &veb, TRUE, nullptr), OSTRA_SUCCESS);
    UINT16 ports[1] = {512}, rule_id = 0, used = 0, free_rules = 0;
    ASSERT_EQ(ostra_aq_add_mirrorrule(hw_, veb, 1, 513, 1, ports, nullptr, &rule_id, &used, &free_rules), OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 3>{rule_id, used, free_rules}), (std::array<UINT16, 3>{1, 1, 7}));
    ASSERT_EQ(ostra_aq_add_mirrorrule(hw_, veb, 4, 513, 0, nullptr, nullptr, &rule_id, &used, &free_rules),
              OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 3>{rule_id, used, free_rules}), (std::array<UINT16, 3>{2, 2, 6}));
    const auto mirror = Commands(ostra_aqc_opc_add_mirror_rule);
    ASSERT_EQ(mirror.size(), 2u);
    EXPECT_EQ(mirror[0].desc.flags, 0x3400);
    EXPECT_EQ(mirror[0].buffer, (std::vector<uint8_t>{0x00, 0x02}));
    EXPECT_EQ(mirror[1].desc.flags, 0x2000);
    EXPECT_EQ((std::array<UINT16, 4>{Param16(mirror[1], 0), Param16(mirror[1], 2), Param16(mirror[1], 4),
                                     Param16(mirror[1], 6)}),
              (std::array<UINT16, 4>{veb, 4, 0, 513}));
    ASSERT_EQ(model.mirror_rules().size(), 2u);
    EXPECT_EQ(model.mirror_rules()[0].entries, std::vector<uint16_t>{512});
    EXPECT_EQ(model.mirror_rules()[0].destination, 513);
    EXPECT_EQ(model.mirror_rules()[1].type, 4);
    ASSERT_EQ(ostra_aq_delete_mirrorrule(hw_, veb, 1, 1, 0, nullptr, nullptr, &used, &free_rules), OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 2>{used, free_rules}), (std::array<UINT16, 2>{1, 7}));
    EXPECT_EQ(ostra_aq_delete_mirrorrule(hw_, veb, 1, 1, 0, nullptr, nullptr, &used, &free_rules),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(ostra_aq_add_mirrorrule(hw_, veb, 5, 513, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
                  OSTRA_SUCCESS);
    rule_id = 0xFFFF;
    EXPECT_EQ(ostra_aq_add_mirrorrule(hw_, veb, 5, 513, 0, nullptr, nullptr, &rule_id, &used, &free_rules),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ((std::array<UINT16, 3>{rule_id, used, free_rules}), (std::array<UINT16, 3>{0, 8, 0}));
    ExpectCleanLog();
}

// The scheduler answers its queries from what its configure commands left; RSS keys and tables and UDP tunnel
// ports are kept per VSI and per card.
TEST_F(OstraRegs, SchedulerRssAndTunnelsAnswerAsConfigured) {
    Open();
    const sim::AqSwitch &model = sim::m502_switch(kPort0);
    ostra_vsi_context ctx{};
    ctx.uplink_seid = 2;
    ASSERT_EQ(ostra_aq_add_vsi(hw_, &ctx, nullptr), OSTRA_SUCCESS);
    const UINT16 vsi = ctx.seid;

    ostra_aqc_configure_vsi_ets_sla_bw_data sla{};
    sla.tc_valid_bits = 0x3;
    sla.tc_bw_credits[0] = 100;
    sla.tc_bw_credits[1] = 200;
    sla.tc_bw_max[0] = 0x1234;
    ASSERT_EQ(ostra_aq_config_vsi_ets_sla_bw_limit(hw_, vsi, &sla, nullptr), OSTRA_SUCCESS);
    ostra_aqc_configure_vsi_tc_bw_data tc{};
    tc.tc_valid_bits = 0x3;
    tc.tc_bw_credits[0] = 30;
    tc.tc_bw_credits[1] = 70;
    ASSERT_EQ(ostra_aq_config_vsi_tc_bw(hw_, vsi, &tc, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(tc.qs_handles[0], 128);  // the firmware's queue sets: VSI 16, classes 0 and 1
    EXPECT_EQ(tc.qs_handles[1], 129);
    ASSERT_EQ(ostra_aq_config_vsi_bw_limit(hw_, vsi, 50, 4, nullptr), OSTRA_SUCCESS);
    ostra_aqc_query_vsi_bw_config_resp bw{};
    ASSERT_EQ(ostra_aq_query_vsi_bw_config(hw_, vsi, &bw, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(bw.tc_valid_bits, 0x3);
    EXPECT_EQ(bw.qs_handles[1], 129);
    EXPECT_EQ(bw.port_bw_limit, 50);
    EXPECT_EQ(bw.max_bw, 4);
    ostra_aqc_query_vsi_ets_sla_config_resp ets{};
    ASSERT_EQ(ostra_aq_query_vsi_ets_sla_config(hw_, vsi, &ets, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(ets.tc_valid_bits, 0x3);
    EXPECT_EQ(ets.share_credits[1], 70);
    EXPECT_EQ(ets.credits[1], 200);
    EXPECT_EQ(ets.tc_bw_max[0], 0x1234);
    // The switching component of the port: its limits, its bandwidth, ETS on.
    ostra_aqc_configure_switching_comp_ets_bw_limit_data limit{};
    limit.tc_valid_bits = 0x1;
    limit.tc_bw_credit[0] = 500;
    limit.tc_bw_max[0] = 9;
    ASSERT_EQ(ostra_aq_config_switch_comp_ets_bw_limit(hw_, 2, &limit, nullptr), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_aq_config_switch_comp_bw_limit(hw_, 2, 1000, 8, nullptr), OSTRA_SUCCESS);
    UINT8 enable[16] = {};
    enable[4] = 0x3;   // classes
    enable[6] = 0x1;   // strict priority
    enable[8] = 60;
    enable[9] = 40;
    ASSERT_EQ(ostra_aq_tx_sched_cmd(hw_, 2, enable, sizeof enable, 0x0413, nullptr), OSTRA_SUCCESS);
    ostra_aqc_query_switching_comp_ets_config_resp comp{};
    ASSERT_EQ(ostra_aq_query_switch_comp_ets_config(hw_, 2, &comp, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 3>{comp.tc_valid_bits, comp.port_bw_limit, comp.tc_bw_max}),
              (std::array<UINT16, 3>{0x3, 1000, 8}));
    ostra_aqc_query_port_ets_config_resp port{};
    ASSERT_EQ(ostra_aq_query_port_ets_config(hw_, 2, &port, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ((std::array<UINT16, 6>{port.tc_valid_bits, port.tc_strict_priority_bits, port.tc_bw_share_credits[0],
                                     port.tc_bw_share_credits[1], port.tc_bw_limits[0], port.tc_bw_max[0]}),
              (std::array<UINT16, 6>{0x3, 0x1, 60, 40, 500, 9}));
    ostra_aqc_query_switching_comp_bw_config_resp comp_bw{};
    ASSERT_EQ(ostra_aq_query_switch_comp_bw_config(hw_, 2, &comp_bw, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(comp_bw.tc_bw_limits[0], 500);
    EXPECT_EQ(comp_bw.tc_bw_share_credits[0], 60);
    EXPECT_EQ(model.scheduler(2)->bw_limit, 1000);
    // Configure commands carry their records to the firmware, queries bring them back; +0 the seid.
    for (const sim::AqCommand &command : sim::m502_commands(kPort0)) {
        if (command.desc.opcode < 0x0406 || command.desc.opcode > 0x041A || command.desc.opcode == 0x0410) continue;
        SCOPED_TRACE(command.desc.opcode);
        const bool query = command.desc.opcode == 0x0408 || command.desc.opcode == 0x040A || command.desc.opcode >= 0x0418;
        EXPECT_EQ(command.desc.flags, query ? 0x3000 : 0x3400);
        EXPECT_EQ(command.desc.datalen, command.buffer.size());
        EXPECT_EQ(Param16(command, 0), command.desc.opcode == 0x0413 || command.desc.opcode >= 0x0416 ? 2 : vsi);
    }
    // A VSI command on the port's MAC is refused.
    EXPECT_EQ(ostra_aq_query_vsi_bw_config(hw_, 2, &bw, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EINVAL);

    // RSS: the key and the VSI's table by VSI number, the function's own table with bit 0.
    ostra_aqc_get_set_rss_key_data key{}, key_back{};
    for (size_t i = 0; i < sizeof key.standard_rss_key; ++i) key.standard_rss_key[i] = static_cast<UINT8>(i + 1);
    key.extended_hash_key[11] = 0xEE;
    ASSERT_EQ(ostra_aq_set_rss_key(hw_, ctx.vsi_number, &key), OSTRA_SUCCESS);
    EXPECT_EQ(Param16(Commands(ostra_aqc_opc_set_rss_key).back(), 0), 0x8000 | 16);
    ASSERT_EQ(ostra_aq_get_rss_key(hw_, ctx.vsi_number, &key_back), OSTRA_SUCCESS);
    EXPECT_EQ(std::memcmp(&key, &key_back, sizeof key), 0);
    EXPECT_EQ(model.find_vsi(vsi)->rss_key[51], 0xEE);
    std::vector<UINT8> pf_lut(512), vsi_lut(64), back(512);
    for (size_t i = 0; i < pf_lut.size(); ++i) pf_lut[i] = static_cast<UINT8>(i % 7);
    for (size_t i = 0; i < vsi_lut.size(); ++i) vsi_lut[i] = static_cast<UINT8>(i % 3);
    ASSERT_EQ(ostra_aq_set_rss_lut(hw_, 0, TRUE, pf_lut.data(), 512), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_aq_set_rss_lut(hw_, ctx.vsi_number, FALSE, vsi_lut.data(), 64), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_aq_get_rss_lut(hw_, 0, TRUE, back.data(), 512), OSTRA_SUCCESS);
    EXPECT_EQ(back, pf_lut);
    EXPECT_TRUE(std::equal(vsi_lut.begin(), vsi_lut.end(), model.find_vsi(vsi)->rss_lut.begin()));
    EXPECT_EQ(ostra_aq_set_rss_lut(hw_, ctx.vsi_number, FALSE, vsi_lut.data(), 60), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EINVAL);

    // UDP tunnel ports: an index each, a port once.
    UINT8 index = 0xFF;
    ASSERT_EQ(ostra_aq_add_udp_tunnel(hw_, 4789, 0, &index, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(ostra_aq_add_udp_tunnel(hw_, 6081, 2, &index, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(ostra_aq_add_udp_tunnel(hw_, 4789, 0, &index, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EEXIST);
    EXPECT_EQ(ostra_aq_del_udp_tunnel(hw_, 0, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(ostra_aq_del_udp_tunnel(hw_, 0, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    ASSERT_EQ(model.udp_tunnels().size(), 1u);
    EXPECT_EQ(model.udp_tunnels().at(1).port, 6081);
    EXPECT_EQ(model.udp_tunnels().at(1).protocol, 2);
    ExpectCleanLog();
}

// ---- Register routines -------------------------------------------------------------------------------------------

TEST_F(OstraRegs, ReceiveControlPrefersTheFirmwareAndFallsBackAfterFiveWaits) {
    // The bring-up's read and write of the filter control take 12 of the answers: 6 are left for this test.
    Open("\"rx_ctl_eagain\": 18");
    hw_->aq.api_min_ver = 4;  // API 1.4: straight to the register
    ostra_write_rx_ctl(hw_, OSTRA_PFQF_CTL_0, 0x11);
    EXPECT_TRUE(Commands(ostra_aqc_opc_rx_ctl_reg_write).empty());
    EXPECT_EQ(Reg(OSTRA_PFQF_CTL_0), 0x11u);
    hw_->aq.api_min_ver = 5;
    const uint64_t start = sim::now_ns();
    ostra_write_rx_ctl(hw_, OSTRA_PFQF_CTL_0, 0x22);
    EXPECT_EQ(Commands(ostra_aqc_opc_rx_ctl_reg_write).size(), 6u);
    EXPECT_GE(sim::now_ns() - start, 5'000'000u);
    EXPECT_LT(sim::now_ns() - start, 12'000'000u);  // and each command's own round trip
    EXPECT_EQ(Reg(OSTRA_PFQF_CTL_0), 0x22u);
    // The firmware answers again: the command carries the value.
    ostra_write_rx_ctl(hw_, OSTRA_PFQF_CTL_0, 0x33);
    EXPECT_EQ(Reg(OSTRA_PFQF_CTL_0), 0x33u);
    EXPECT_EQ(ostra_read_rx_ctl(hw_, OSTRA_PFQF_CTL_0), 0x33u);
    EXPECT_FALSE(Log("rx ctl write 0x1C0AC0 0x0033").empty());

    // FCoE 1K filters and 512 contexts need a limit of 1536.
    ostra_filter_control_settings settings{};
    VekWriteMacRegister32(handle_, OSTRA_GLHMC_FCOEFMAX, 1535);
    EXPECT_EQ(ostra_validate_filter_settings(hw_, &settings), OSTRA_ERR_INVALID_SIZE);
    VekWriteMacRegister32(handle_, OSTRA_GLHMC_FCOEFMAX, 1536);
    EXPECT_EQ(ostra_validate_filter_settings(hw_, &settings), OSTRA_SUCCESS);
    settings.fcoe_filt_num = OSTRA_HASH_FILTER_SIZE_64K;
    EXPECT_EQ(ostra_set_filter_control(hw_, &settings), OSTRA_ERR_PARAM);

    ExpectCleanLog();

    // A queue of the function's own (PFLAN_QALLOC gives function 0 queues 0-3): the first register, index 3.
    ostra_pre_tx_queue_cfg(hw_, 3, TRUE);
    EXPECT_EQ(Reg(OSTRA_GLLAN_TXPRE_QDIS), 0x80000003u);
    ExpectCleanLog();
    // Absolute queue 130: the second pre-queue register, index 2, disabled. The card allocates it to no queue
    // of this function, which the checker names.
    hw_->func_caps.base_queue = 128;
    ostra_pre_tx_queue_cfg(hw_, 2, FALSE);
    EXPECT_EQ(Reg(OSTRA_GLLAN_TXPRE_QDIS + 4), 0x40000002u);
    EXPECT_EQ(sim::m502_log_problems(kPort0),
              std::vector<std::string>{"violation pf0 pre-queue disable of queue 130 outside its queues"});
}

TEST_F(OstraRegs, MdioReachesClause22AndClause45Phys) {
    Open();
    EXPECT_EQ(ostra_get_phy_address(hw_, 1), 2);
    EXPECT_EQ(ostra_write_phy_register_clause22(hw_, 4, 16, 0x0DE1), OSTRA_SUCCESS);
    UINT16 value = 0;
    EXPECT_EQ(ostra_read_phy_register_clause22(hw_, 4, 16, &value), OSTRA_SUCCESS);
    EXPECT_EQ(value, 0x0DE1);
    EXPECT_EQ(ostra_write_phy_register_clause45(hw_, 30, 0xC432, 1, 0x0123), OSTRA_SUCCESS);
    EXPECT_EQ(ostra_read_phy_register_clause45(hw_, 30, 0xC432, 1, &value), OSTRA_SUCCESS);
    EXPECT_EQ(value, 0x0123);
    // Fields of five bits take nothing larger: no command reaches the bus.
    const size_t frames = Log("mdio").size();
    EXPECT_EQ(ostra_read_phy_register_clause22(hw_, 32, 16, &value), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_write_phy_register_clause22(hw_, 4, 33, 0), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_read_phy_register_clause45(hw_, 32, 0, 1, &value), OSTRA_ERR_PARAM);
    EXPECT_EQ(Log("mdio").size(), frames);
    // An MDIO port past the four command registers (a faulty capability) would write a command into a data
    // register: refused, and the data registers keep what they hold.
    const UINT32 saved = hw_->func_caps.mdio_port_num;
    std::array<UINT32, 4> data{};
    for (UINT32 p = 0; p < 4; ++p) data[p] = Reg(OSTRA_GLGEN_MSRWD + 4 * p);
    for (const UINT32 port : {4u, 0x40000000u}) {
        hw_->func_caps.mdio_port_num = port;
        EXPECT_EQ(ostra_write_phy_register_clause22(hw_, 4, 16, 0x0DE1), OSTRA_ERR_PARAM) << port;
        EXPECT_EQ(ostra_read_phy_register_clause22(hw_, 4, 16, &value), OSTRA_ERR_PARAM) << port;
        EXPECT_EQ(ostra_write_phy_register_clause45(hw_, 30, 0xC432, 1, 0x0123), OSTRA_ERR_PARAM) << port;
        EXPECT_EQ(ostra_read_phy_register_clause45(hw_, 30, 0xC432, 1, &value), OSTRA_ERR_PARAM) << port;
    }
    hw_->func_caps.mdio_port_num = saved;
    for (UINT32 p = 0; p < 4; ++p) EXPECT_EQ(Reg(OSTRA_GLGEN_MSRWD + 4 * p), data[p]) << p;
    EXPECT_EQ(Log("mdio").size(), frames);

    // Blinking for 1 s at 300 ms: off, four toggles, the first value back.
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(ostra_blink_phy_link_led(hw_, 1, 300), OSTRA_SUCCESS);
    const auto writes = Log("mdio write phy 1 mmd 30 reg 0xC431");
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_NE(writes.back().find("0x0020"), std::string::npos);
    ExpectCleanLog();
    // No register selects the link LED: nothing is written, not even past the three.
    for (UINT16 reg = 0xC430; reg <= 0xC432; ++reg)
        ASSERT_EQ(ostra_write_phy_register_clause45(hw_, 30, reg, 1, 0), OSTRA_SUCCESS);
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(ostra_blink_phy_link_led(hw_, 1, 300), OSTRA_ERR_PARAM);
    EXPECT_TRUE(Log("mdio write").empty());
    EXPECT_FALSE(Log("mdio read").empty());

    TearDown();
    Open("\"mdio_stuck\": true");
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(ostra_read_phy_register_clause22(hw_, 1, 16, &value), OSTRA_ERR_TIMEOUT);
    EXPECT_GE(sim::now_ns() - start, 10'000'000u);
}

TEST_F(OstraRegs, LedPinsOfThePort) {
    Open();
    ASSERT_TRUE(hw_->func_caps.led[22]);
    EXPECT_EQ(ostra_led_get(hw_), 1u);
    ostra_led_set(hw_, 6, TRUE);
    EXPECT_EQ(Reg(OSTRA_GLGEN_GPIO_CTL + 4 * 22), 6u << 12 | 0x800);
    EXPECT_EQ(Reg(OSTRA_GLGEN_GPIO_CTL + 4 * 23), 1u << 12 | 1);  // port 1's pin untouched
    EXPECT_EQ(ostra_led_get(hw_), 6u);
    EXPECT_EQ(Log("led pin 22 mode 6 blink").size(), 1u);
    ExpectCleanLog();
}

// ---- Partition start-up ------------------------------------------------------------------------------------------

TEST_F(OstraRegs, PartitionStartUpWritesEachFunctionThenResetsTheCore) {
    Open("\"mfp_mode\": true, \"function_count\": 4");
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(ostra_init_mfp_altram(hw_, 1), OSTRA_SUCCESS);
    EXPECT_EQ(Log("alternate write "), (std::vector<std::string>{"pf0 alternate write 13=0x80000001 12=0x80000000",
                                                                  "pf0 alternate write 77=0x80000002 76=0x80000000",
                                                                  "pf0 alternate write 141=0x80000003 140=0x80000000",
                                                                  "pf0 alternate write 205=0x80000004 204=0x80000000",
                                                                  "pf0 alternate write done"}));
    EXPECT_EQ(Log("core reset").size(), 1u);
    EXPECT_LT(sim::now_ns() - start, 1'600'000'000u);
    EXPECT_TRUE(ostra_check_asq_alive(hw_));
    ExpectCleanLog();
    EXPECT_EQ(ostra_init_mfp_altram(hw_, 2), OSTRA_ERR_CONFIG);

    TearDown();
    Open("\"mfp_mode\": true, \"function_count\": 2, \"core_reset_slow\": true");
    EXPECT_EQ(ostra_init_mfp_altram(hw_, 1), OSTRA_ERR_TIMEOUT);
    EXPECT_TRUE(ostra_check_asq_alive(hw_));  // the queue resumed all the same

    // More functions than the alternate RAM holds: nothing written, no reset.
    TearDown();
    Open("\"mfp_mode\": true, \"function_count\": 17");
    EXPECT_EQ(ostra_init_mfp_altram(hw_, 1), OSTRA_ERR_PARAM);
    EXPECT_TRUE(Log("alternate").empty());
    EXPECT_TRUE(Log("core reset").empty());
}

// A function whose write fails stops the set-up: no write-done, no reset with part of the settings.
TEST_F(OstraRegs, PartitionStartUpStopsAtTheFirstFailedFunction) {
    Open("\"mfp_mode\": true, \"function_count\": 4, \"aq_error\": \"0x0900:12\"");
    EXPECT_EQ(ostra_init_mfp_altram(hw_, 1), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Commands(ostra_aqc_opc_alternate_write).size(), 1u);
    EXPECT_TRUE(Commands(ostra_aqc_opc_alternate_write_done).empty());
    EXPECT_TRUE(Log("core reset").empty());
}

// ---- Pass-through --------------------------------------------------------------------------------------------------

TEST_F(OstraRegs, PassThroughCarriesRawDescriptors) {
    Open();
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_get_version);
    desc.cookie_high = 0xC00C1E01;
    desc.cookie_low = 0x2;
    ASSERT_EQ(VekSendAdminQCmd(handle_, reinterpret_cast<UINT8 *>(&desc), sizeof desc, nullptr, 0, TRUE), VEK_SUCCESS);
    EXPECT_TRUE(Commands(ostra_aqc_opc_get_version).empty());  // postponed: the tail was not rung
    ostra_aq_desc second;
    ostra_fill_default_direct_cmd_desc(&second, ostra_aqc_opc_get_version);
    ASSERT_EQ(VekSendAdminQCmd(handle_, reinterpret_cast<UINT8 *>(&second), sizeof second, nullptr, 0, FALSE),
              VEK_SUCCESS);
    const auto sent = Commands(ostra_aqc_opc_get_version);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].desc.cookie_high, 0xC00C1E01u);
    EXPECT_EQ(sent[0].desc.cookie_low, 0x2u);
    EXPECT_EQ(second.params.internal.param0 & 0xFFFF0000u, 0x00010000u);  // the write-back reached the caller
    // A buffer larger than the queue's is refused, not cut.
    std::vector<UINT8> big(0x10010);
    EXPECT_EQ(VekSendAdminQCmd(handle_, reinterpret_cast<UINT8 *>(&second), sizeof second, big.data(), 0x10010, FALSE),
              1u);
    EXPECT_EQ(VekClearSendAdminQ(handle_), VEK_SUCCESS);

    ostra_aq_desc event;
    std::memset(&event, 0xAB, sizeof event);
    UINT32 pending = 7;
    UINT8 buffer[16];
    EXPECT_EQ(VekReceiveAdminQCmd(handle_, reinterpret_cast<UINT8 *>(&event), sizeof event, buffer, sizeof buffer,
                                  &pending),
              VEK_NO_RECEIVE_IS_PENDING);
    const ostra_aq_desc zero{};
    EXPECT_EQ(std::memcmp(&event, &zero, sizeof event), 0);
    EXPECT_EQ(pending, 0u);
    ExpectCleanLog();
}

// On the tools set, a reference refused because another driver runs the tools queue is the send's status; the
// PF set's enabled length (our queue here, the OS driver's in the field) does not make it send anyway.
TEST_F(OstraRegs, PassThroughSendsNothingWhenTheToolsReferenceFails) {
    Open("\"tools_aq_in_use\": true");
    hw_->aq_dbg_ena = TRUE;  // this adapter's commands belong on the tools set
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_get_version);
    EXPECT_EQ(VekSendAdminQCmd(handle_, reinterpret_cast<UINT8 *>(&desc), sizeof desc, nullptr, 0, FALSE),
              VEK_RESOURCE_IS_UNAVAILABLE);
    hw_->aq_dbg_ena = FALSE;
    EXPECT_TRUE(Commands(ostra_aqc_opc_get_version).empty());
    EXPECT_EQ(iface_->ToolsAqReferenceCounter, 0);
    ExpectCleanLog();
}

}  // namespace

}  // namespace module5_ostra_regs_test
