// The 40 Gb back end's tests one after another on one open adapter: each gives what it gives alone on a fresh
// card. A test sets up what it needs and leaves what it changed as it found it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "aq_switch.h"
#include "m502.h"
#include "ostra_card_fixture.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"

namespace module5_ostra_d_order_test {

namespace {

// With the operating system's driver unloaded (init flag bit 28) the library runs the PF admin queue itself.
constexpr UINT32 kUnloadFlags = 0xF0000000;
constexpr const char *kPartner = R"(, "link_partner": {}, "wire": {"peer": [{"role": "echo"}, {"role": "commands"}]})";

// The shadow RAM of a configured card: its bank-control bits (word 0, bits 7:6) mark a valid bank; resealed.
std::vector<uint16_t> Healthy() {
    std::vector<uint16_t> words = sim::m502_shadow_ram();
    words[0] = static_cast<uint16_t>((words[0] & ~0xC0u) | 0x40);
    words[0x3F] = sim::m502_checksum(words);
    return words;
}

struct Card {
    const char *Model;
    const char *Device;
};
constexpr Card kM502 = {"m502", "0x5C28"}, kM503 = {"m503", "0x5D41"};

class OstraOrder : public ostracard::OstraCard {
  protected:
    void TearDown() override { Close(); }
    void Close() {
        if (list_ != nullptr) ToskFreeAdapterList(&list_);
        list_ = nullptr;
        OstraCard::TearDown();
    }
    // A fresh machine with the card, opened as a user opens it with the operating system's driver unloaded.
    TOSK_ADAPTER_NODE *Fresh(const Card &C) {
        Close();
        WriteNvm(Healthy(), "ostra-order");
        LoadCard(C.Device, C.Model, "", kPartner);
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        if (node == nullptr) return nullptr;
        EXPECT_EQ(ToskInitializeAdapter(kUnloadFlags, node), VEK_SUCCESS);
        return node;
    }
    static VEK_STATUS Run(TOSK_ADAPTER_NODE *Node, UINT32 Id) {
        UINT32 stop = 0;
        UINT32 counts[6] = {100, 100, 100, 100, 100, 100};
        CHAR report[4096] = {};
        return ToskPerformDiagnosticTest(Node, nullptr, 0, Id, &stop, Id == 8 ? counts : nullptr, report);
    }
    std::vector<VEK_STATUS> InOrder(const Card &C, const std::vector<UINT32> &Ids) {
        std::vector<VEK_STATUS> results;
        TOSK_ADAPTER_NODE *node = Fresh(C);
        if (node == nullptr) return results;
        for (UINT32 id : Ids) results.push_back(Run(node, id));
        return results;
    }
    TOSK_ADAPTER_NODE *list_ = nullptr;
};

// The function's own VSI as the switch holds it: its properties, its promiscuous flags and its MAC/VLAN filters.
struct OwnVsi {
    std::array<uint8_t, 128> Info{};
    uint16_t Promiscuous = 0;
    size_t Filters = 0;
    bool operator==(const OwnVsi &) const = default;
};
OwnVsi Own() {
    const sim::AqSwitch::Vsi *vsi = sim::m502_switch(ostracard::kPort0).find_vsi(sim::AqSwitch::VSI_SEID);
    if (vsi == nullptr) return {};
    return {vsi->info, vsi->promiscuous, vsi->macvlans.size()};
}

// Each test after the one that left its state behind on one adapter: the port VLAN test (66) left its last port VLAN
// in the VSI and in the adapter's copy of it, which the VLAN test (22) wrote back, and the VSI fully promiscuous, so
// that frames of disabled VLANs came in; the receive-filter test (31) left the VSI multicast-promiscuous without
// broadcasts, which the wake-up and tunnel-filtering tests send and a reset does not bring back.
struct AfterCase {
    Card On;
    std::vector<UINT32> Earlier;
    UINT32 Id;
};

TEST_F(OstraOrder, EachTestPassesAfterTheOneThatLeftItsStateBehind) {
    const AfterCase cases[] = {
        {kM502, {66}, 22}, {kM503, {66}, 22}, {kM502, {31}, 46}, {kM502, {31}, 57}, {kM502, {31}, 59},
    };
    for (const AfterCase &c : cases) {
        SCOPED_TRACE(std::string(c.On.Model) + ": " + std::to_string(c.Id) + " after " + std::to_string(c.Earlier[0]));
        std::vector<UINT32> ids = c.Earlier;
        ids.push_back(c.Id);
        EXPECT_EQ(InOrder(c.On, ids), std::vector<VEK_STATUS>(ids.size(), VEK_SUCCESS));
        ExpectCleanLog();
    }
}

// The port VLAN test leaves the own VSI as it found it: its properties (port VLAN, tag handling, switch loopback),
// its promiscuous flags (broadcasts accepted, as from reset) and no filter of its own; the receive-filter test its
// promiscuous flags.
TEST_F(OstraOrder, PortVlanAndReceiveFilterTestsLeaveTheVsiAsFound) {
    for (UINT32 id : {66u, 31u}) {
        SCOPED_TRACE(id);
        TOSK_ADAPTER_NODE *node = Fresh(kM502);
        ASSERT_NE(node, nullptr);
        const OwnVsi before = Own();
        EXPECT_EQ(Run(node, id), VEK_SUCCESS);
        const OwnVsi after = Own();
        EXPECT_EQ(after.Promiscuous, before.Promiscuous);
        if (id == 66) {
            EXPECT_EQ(after, before);
        }
    }
}

}  // namespace

}  // namespace module5_ostra_d_order_test
