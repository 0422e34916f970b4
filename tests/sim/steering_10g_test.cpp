// The FCoE redirection of the 10 Gb steering (sim/blocks/steering_10g.h): which exchange id of a frame picks its
// redirection entry, by generation, receive-filtering mode and the frame's role in the exchange, with and without a
// VLAN tag before the FCoE header.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clock.h"
#include "device.h"
#include "steering_10g.h"

namespace sim_steering_10g_test {

namespace {

constexpr uint32_t kEtqf = 0x5128, kFcrectl = 0xED00, kFcreta = 0xED10;

// An FCoE frame whose FC header carries OX_ID 0x0253 and RX_ID 0x0356; F_CTL bit 23 set for the exchange's
// responder, clear for its originator.
std::vector<uint8_t> FcoeFrame(bool vlan, bool responder) {
    std::vector<uint8_t> f = {0x0E, 0xFC, 0x00, 0x00, 0x00, 0x22, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x01});
    f.insert(f.end(), {0x89, 0x06});
    f.resize(f.size() + 13, 0);
    f.push_back(0x2E);  // SOF
    const uint8_t fc[24] = {0x06, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x11, 0x08,
                            static_cast<uint8_t>(responder ? 0xA9 : 0x29), 0x00, 0x00, 0xFF, 0x00, 0x00, 0x01,
                            0x02, 0x53, 0x03, 0x56, 0x00, 0x00, 0x00, 0x00};
    f.insert(f.end(), fc, fc + 24);
    f.resize(f.size() + 36, 0x5A);
    return f;
}

}  // namespace

// The redirection entry i holds queue 10 + i: the queue names the entry, OX_ID 0x0253 entry 3, RX_ID 0x0356 entry 6.
// The legacy mode takes an originator's frame by its RX_ID; the second generation knows only that mode, the fourth
// only the default (OX_ID always), the third takes the legacy mode while FCRECTL bit 1 is set.
TEST(Steering10GFcoe, TheExchangeIdOfTheFramesRoleAndTheModePickTheEntry) {
    struct Case {
        const char *name;
        sim::Steering10G steering;
        uint32_t control;
        bool responder;
        int queue;
    } cases[] = {
        {"second, originator", {.second_generation = true}, 0x1, false, 16},
        {"second, responder", {.second_generation = true}, 0x1, true, 13},
        {"third, default, originator", {}, 0x1, false, 13},
        {"third, legacy, originator", {}, 0x3, false, 16},
        {"third, legacy, responder", {}, 0x3, true, 13},
        {"fourth, legacy bit, originator", {.fourth_generation = true}, 0x3, false, 13},
        {"redirection off", {}, 0x2, false, -1},
    };
    for (const Case &c : cases) {
        for (const bool vlan : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (vlan ? ", tagged" : ", untagged"));
            sim::Clock clock;
            sim::RegisterFile regs{clock};
            regs.add({.offset = kEtqf + 4 * 2, .reset = 0x88008906});  // filter 2: FCoE, enabled
            regs.add({.offset = kFcrectl, .reset = c.control});
            for (uint32_t i = 0; i < 8; ++i) regs.add({.offset = kFcreta + 4 * i, .reset = 10 + i});
            regs.reset();
            uint32_t type = 0, hash = 0;
            EXPECT_EQ(c.steering.steer(regs, FcoeFrame(vlan, c.responder), &type, &hash), c.queue);
            EXPECT_EQ(type, 0u);
        }
    }
}

}  // namespace sim_steering_10g_test
