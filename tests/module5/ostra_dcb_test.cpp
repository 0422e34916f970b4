// The LLDP agent and DCB commands of the 40 Gb shared code against the simulated firmware: the bytes each
// wrapper sends, and the local MIB built, edited and read back through them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "aq_dcb.h"
#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_dcb_test {

namespace {

using ostracard::kPort0;

// LLDP TLVs: a two-byte header (type in bits 15-9, value length in bits 8-0, big-endian) and the value.
const std::vector<UINT8> kSystemName = {0x0A, 0x05, 'o', 's', 't', 'r', 'a'};
const std::vector<UINT8> kSystemNameLong = {0x0A, 0x07, 'o', 's', 't', 'r', 'a', '-', '0'};
const std::vector<UINT8> kOrganisationTlv = {0xFE, 0x06, 0x02, 0x00, 0x5E, 0x01, 0x02, 0x03};
const std::vector<UINT8> kPortDescription = {0x08, 0x03, 'p', '0', 'a'};

std::vector<UINT8> Join(std::initializer_list<std::vector<UINT8>> parts) {
    std::vector<UINT8> all;
    for (const std::vector<UINT8> &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class OstraDcb : public ostracard::OstraCard {
  protected:
    // Opens function 0 of a one-function card on its PF set (a full open); `faults` is its "faults" body.
    void Open(const std::string &faults = "", const char *model = "m502", const char *device = "0x5C28") {
        ASSERT_NO_FATAL_FAILURE(OpenCard("ostra-dcb", device, model, faults));
        hw_ = _VekOstraShared(handle_);
    }

    sim::AqCommand Last() const {
        const std::vector<sim::AqCommand> commands = sim::m502_commands(kPort0);
        return commands.empty() ? sim::AqCommand{} : commands.back();
    }
    static std::vector<UINT8> Params(const sim::AqCommand &command) {
        const auto *raw = reinterpret_cast<const UINT8 *>(command.desc.param);
        return {raw, raw + 8};
    }
    // The MIB of `mib_type` (0 local, 1 remote) on `bridge`, as long as the firmware says it is.
    std::vector<UINT8> Mib(UINT8 bridge, UINT8 mib_type, UINT16 *local = nullptr, UINT16 *remote = nullptr) {
        std::vector<UINT8> mib(256, 0xEE);
        UINT16 local_len = 0, remote_len = 0;
        EXPECT_EQ(ostra_aq_get_lldp_mib(hw_, bridge, mib_type, mib.data(), static_cast<UINT16>(mib.size()), &local_len,
                                        &remote_len, nullptr),
                  OSTRA_SUCCESS);
        if (local != nullptr) *local = local_len;
        if (remote != nullptr) *remote = remote_len;
        const UINT16 length = mib_type == 0 ? local_len : remote_len;
        // The rest of the buffer is cleared.
        for (size_t i = length; i < mib.size(); ++i) EXPECT_EQ(mib[i], 0) << i;
        mib.resize(length);
        return mib;
    }

    ostra_hw *hw_ = nullptr;
};

// The local MIB is set whole, then edited TLV by TLV on the nearest-bridge address; each edit answers the MIB's
// new length, and another bridge type's MIB is a separate one.
TEST_F(OstraDcb, LocalMibIsBuiltAndEditedThroughTheTlvCommands) {
    Open();
    sim::m502_clear_log(kPort0);
    std::vector<UINT8> mib = Join({kSystemName, kOrganisationTlv});
    ASSERT_EQ(ostra_aq_set_lldp_mib(hw_, 0, mib.data(), static_cast<UINT16>(mib.size()), nullptr), OSTRA_SUCCESS);
    sim::AqCommand sent = Last();
    EXPECT_EQ(sent.desc.opcode, 0x0A08);
    EXPECT_EQ(sent.desc.flags, 0x3400);
    EXPECT_EQ(sent.desc.datalen, 15);
    EXPECT_EQ(Params(sent), (std::vector<UINT8>{0, 0, 15, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent.buffer, mib);

    UINT16 local = 0, remote = 0;
    EXPECT_EQ(Mib(0, 0, &local, &remote), mib);
    EXPECT_EQ(local, 15);
    EXPECT_EQ(remote, sim::AqDcb::partner_mib(0).size());
    sent = Last();
    EXPECT_EQ(sent.desc.opcode, 0x0A00);
    EXPECT_EQ(sent.desc.flags, 0x3000);
    EXPECT_EQ(sent.desc.datalen, 256);
    EXPECT_EQ(Params(sent)[0], 0x00);
    EXPECT_EQ(Mib(0, 1), sim::AqDcb::partner_mib(0));
    EXPECT_EQ(Params(Last())[0], 0x01);

    struct Edit {
        const char *name;
        std::function<INT32(UINT16 *)> send;
        UINT16 opcode;
        std::vector<UINT8> params;  // parameter bytes 0-7 as sent
        UINT16 mib_length;
    };
    std::vector<UINT8> update = kSystemName;
    update.resize(8);
    update.insert(update.end(), kSystemNameLong.begin(), kSystemNameLong.end());
    std::vector<UINT8> add = kPortDescription, remove = kOrganisationTlv;
    const Edit edits[] = {
        {"add", [&](UINT16 *len) { return ostra_aq_add_lldp_tlv(hw_, 0, add.data(), 5, 5, len, nullptr); }, 0x0A02,
         {0, 0, 5, 0, 0, 0, 0, 0}, 20},
        {"update",
         [&](UINT16 *len) {
             return ostra_aq_update_lldp_tlv(hw_, 0, update.data(), static_cast<UINT16>(update.size()), 7, 9, 8, len,
                                             nullptr);
         },
         0x0A03, {0, 0, 7, 0, 8, 0, 9, 0}, 22},
        {"delete", [&](UINT16 *len) { return ostra_aq_delete_lldp_tlv(hw_, 0, remove.data(), 8, 8, len, nullptr); },
         0x0A04, {0, 0, 8, 0, 0, 0, 0, 0}, 14},
    };
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.name);
        UINT16 length = 0;
        EXPECT_EQ(edit.send(&length), OSTRA_SUCCESS);
        EXPECT_EQ(length, edit.mib_length);
        sent = Last();
        EXPECT_EQ(sent.desc.opcode, edit.opcode);
        EXPECT_EQ(sent.desc.flags, 0x3400);
        EXPECT_EQ(Params(sent), edit.params);
    }
    EXPECT_EQ(Mib(0, 0), Join({kSystemNameLong, kPortDescription}));

    // A TLV the MIB does not hold: the firmware's ENOENT, the out length untouched.
    UINT16 length = 0xBEEF;
    EXPECT_EQ(ostra_aq_delete_lldp_tlv(hw_, 0, remove.data(), 8, 8, &length, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    EXPECT_EQ(length, 0xBEEF);

    // Bridge type 1: its own MIB, no partner on that address; the type byte carries it in bits 3-2.
    EXPECT_EQ(ostra_aq_add_lldp_tlv(hw_, 1, add.data(), 5, 5, &length, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(Params(Last())[0], 0x04);
    EXPECT_EQ(Mib(1, 0, nullptr, &remote), kPortDescription);
    EXPECT_EQ(Params(Last())[0], 0x04);
    EXPECT_EQ(remote, 0);
    EXPECT_EQ(Mib(0, 0), Join({kSystemNameLong, kPortDescription}));

    // A MIB above the firmware's room, in a large buffer: refused with ENOSPC, the old MIB kept.
    std::vector<UINT8> big(600, 0);
    big[0] = 0xFF;  // one organisation TLV (type 127) of 511 value bytes, then padding
    big[1] = 0xFF;
    EXPECT_EQ(ostra_aq_set_lldp_mib(hw_, 0, big.data(), static_cast<UINT16>(big.size()), nullptr),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(Last().desc.flags, 0x3600);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOSPC);
    EXPECT_EQ(Mib(0, 0), Join({kSystemNameLong, kPortDescription}));
    ExpectCleanLog();
}

// Each agent and DCB command with the bytes of its parameters and what the firmware made of it.
TEST_F(OstraDcb, AgentAndDcbCommandsCarryTheirBytes) {
    Open();
    UINT8 tcmap = 0;
    struct Case {
        const char *name;
        std::function<INT32(ostra_hw *)> send;
        UINT16 opcode;
        std::vector<UINT8> params;
        const char *logged;
    };
    const Case cases[] = {
        {"stop", [](ostra_hw *hw) { return ostra_aq_stop_lldp(hw, FALSE, nullptr); }, 0x0A05, {0, 0}, "lldp stop"},
        {"stop and shut down", [](ostra_hw *hw) { return ostra_aq_stop_lldp(hw, TRUE, nullptr); }, 0x0A05, {1, 0},
         "lldp stop shutdown"},
        {"start", [](ostra_hw *hw) { return ostra_aq_start_lldp(hw, nullptr); }, 0x0A06, {1, 0}, "lldp start"},
        {"change events off", [](ostra_hw *hw) { return ostra_aq_cfg_lldp_mib_change_event(hw, FALSE, nullptr); },
         0x0A01, {1, 0}, "lldp mib change events off"},
        {"change events on", [](ostra_hw *hw) { return ostra_aq_cfg_lldp_mib_change_event(hw, TRUE, nullptr); },
         0x0A01, {0, 0}, "lldp mib change events on"},
        {"dcbx stop", [](ostra_hw *hw) { return ostra_aq_start_stop_dcbx(hw, FALSE, nullptr); }, 0x0A09, {0, 0},
         "dcbx stop"},
        {"dcbx start", [](ostra_hw *hw) { return ostra_aq_start_stop_dcbx(hw, TRUE, nullptr); }, 0x0A09, {1, 0},
         "dcbx start"},
        {"ignore pfc on 0 and 2",
         [&](ostra_hw *hw) { return ostra_aq_dcb_ignore_pfc(hw, 0x05, TRUE, &tcmap, nullptr); }, 0x0301,
         {0x05, 0x80}, "dcb ignore pfc 5"},
        {"heed pfc on 0 again", [&](ostra_hw *hw) { return ostra_aq_dcb_ignore_pfc(hw, 0x01, FALSE, &tcmap, nullptr); },
         0x0301, {0x01, 0x00}, "dcb ignore pfc 4"},
        {"dcb updated", [](ostra_hw *hw) { return ostra_aq_dcb_updated(hw, nullptr); }, 0x0302, {0, 0}, "dcb updated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(c.send(hw_), OSTRA_SUCCESS);
        const sim::AqCommand sent = Last();
        EXPECT_EQ(sent.desc.opcode, c.opcode);
        EXPECT_EQ(sent.desc.flags, 0x2000);
        EXPECT_EQ(sent.desc.datalen, 0);
        EXPECT_EQ(Params(sent), (std::vector<UINT8>{c.params[0], c.params[1], 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Log(c.logged), std::vector<std::string>{std::string("pf0 ") + c.logged});
    }
    // The answer carries the classes whose PFC is ignored after the command.
    EXPECT_EQ(tcmap, 0x04);
    ExpectCleanLog();
}

// While the agent is stopped the partner's MIB is not heard; started again, it is.
TEST_F(OstraDcb, StoppedAgentHearsNoPartner) {
    Open();
    UINT16 remote = 0;
    ASSERT_EQ(ostra_aq_stop_lldp(hw_, TRUE, nullptr), OSTRA_SUCCESS);
    EXPECT_TRUE(Mib(0, 1, nullptr, &remote).empty());
    EXPECT_EQ(remote, 0);
    ASSERT_EQ(ostra_aq_start_lldp(hw_, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(Mib(0, 1, nullptr, &remote), sim::AqDcb::partner_mib(0));
}

// "lldp_disabled": the agent's commands answer EPERM, the DCB notifications still pass; the CEE configuration
// is never there (the agent runs IEEE DCBX).
TEST_F(OstraDcb, DisabledAgentRefusesItsCommandsOnly) {
    Open("\"lldp_disabled\": true");
    UINT8 mib[64];
    EXPECT_EQ(ostra_aq_get_lldp_mib(hw_, 0, 0, mib, sizeof mib, nullptr, nullptr, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EPERM);
    EXPECT_EQ(ostra_aq_start_lldp(hw_, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_EPERM);
    EXPECT_EQ(ostra_aq_dcb_updated(hw_, nullptr), OSTRA_SUCCESS);
    TearDown();
    Open();
    EXPECT_EQ(ostra_aq_get_cee_dcb_config(hw_, mib, sizeof mib, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_->aq.asq_last_status, OSTRA_AQ_RC_ENOENT);
    EXPECT_EQ(Last().desc.flags, 0x3000);
    EXPECT_EQ(Last().desc.datalen, sizeof mib);
}

// The full bring-up of the second generation stops the firmware's LLDP agent (without shutting it down); the
// first generation leaves it running. An agent that refuses (disabled in the firmware) does not fail the open.
TEST_F(OstraDcb, SecondGenerationBringUpStopsTheAgent) {
    struct Case {
        const char *model, *device, *faults;
        bool sent, stopped;
    };
    const Case cases[] = {{"m502", "0x5C28", "", false, false},
                          {"m503", "0x5D41", "", true, true},
                          {"m503", "0x5D41", "\"lldp_disabled\": true", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.faults);
        Open(c.faults, c.model, c.device);
        size_t stops = 0;
        for (const sim::AqCommand &command : sim::m502_commands(kPort0))
            if (command.desc.opcode == 0x0A05) {
                ++stops;
                EXPECT_EQ(Params(command)[0], 0);
            }
        EXPECT_EQ(stops, c.sent ? 1u : 0u);
        EXPECT_EQ(Log("lldp stop"), c.stopped ? std::vector<std::string>{"pf0 lldp stop"} : std::vector<std::string>{});
        if (*c.faults == '\0') {
            UINT16 remote = 0;
            Mib(0, 1, nullptr, &remote);
            EXPECT_EQ(remote, c.stopped ? 0u : sim::AqDcb::partner_mib(0).size());
        }
        ExpectCleanLog();
        TearDown();
    }
}

}  // namespace

}  // namespace module5_ostra_dcb_test
