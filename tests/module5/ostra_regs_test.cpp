// The 40 Gb shared code's register routines, self-tests and partition start-up, the switch read at bring-up
// and the admin-queue pass-through, on an opened simulated "m502".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_regs_test {

namespace {

constexpr const char *kPort0 = "0000:0a:00.0";

class OstraRegs : public ::testing::Test {
  protected:
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Opens function 0 of a two-function "m502" on its PF set; `faults` is the body of its "faults" object.
    void Open(const std::string &faults = "", std::vector<uint16_t> image = sim::m502_shadow_ram()) {
        dir_ = (std::filesystem::temp_directory_path() / ("ostra-regs-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        std::string functions;
        for (int f = 0; f < 2; ++f)
            functions += std::string(f ? ", " : "") + R"({"location": "0000:0a:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": "0x5C28", "model": "m502", "nvm": ")" + nvm +
                         R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}])" +
                         (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
        sim::load_machine("{\"functions\": [" + functions + "]}");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, 0xF0000000), VEK_SUCCESS);
        iface_ = _VekOstraInterface(handle_);
        hw_ = &iface_->Shared;
        sim::m502_clear_log(kPort0);
    }

    UINT32 Reg(UINT32 offset) const { return sim::register_peek(kPort0, 0, offset); }
    std::vector<std::string> Log(const std::string &contains) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort0))
            if (line.find(contains) != std::string::npos) lines.push_back(line);
        return lines;
    }
    std::vector<sim::AqCommand> Commands(UINT16 opcode) const {
        std::vector<sim::AqCommand> found;
        for (const sim::AqCommand &command : sim::m502_commands(kPort0))
            if (command.desc.opcode == opcode) found.push_back(command);
        return found;
    }
    void ExpectCleanLog() const {
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    }

    std::string dir_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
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

    // Absolute queue 130: the second pre-queue register, index 2, disabled.
    hw_->func_caps.base_queue = 128;
    ostra_pre_tx_queue_cfg(hw_, 2, FALSE);
    EXPECT_EQ(Reg(OSTRA_GLLAN_TXPRE_QDIS + 4), 0x40000002u);
    ExpectCleanLog();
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
