// The link-security tag framing of the 10 Gb and gigabit MACs (sim/blocks/mac_security.h): the bytes a transmit
// association puts around a frame, and which receive associations take them off again; the engine as its registers
// drive it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "device.h"
#include "mac_security.h"
#include "ring_engine.h"

namespace sim_mac_security_test {

using sim::macsec::Frame;

// A frame of 64 bytes: addresses 02:00:00:00:00:01 and 02:A7:E5:20:05:01, EtherType 0x0800, payload 0, 1, 2, ...
Frame Plain() {
    Frame f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0xA7, 0xE5, 0x20, 0x05, 0x01, 0x08, 0x00};
    for (uint8_t i = 0; f.size() < 64; ++i) f.push_back(i);
    return f;
}
// The channel of 02:A7:E5:20:05:01 with port 0x0102, as the tag carries it.
constexpr sim::macsec::Sci kChannel = 0x0201'0105'20E5'A702ull;

TEST(MacSecurity, TheTagCarriesTheAssociationAndTheFrameComesBackWhole) {
    Frame f = Plain();
    sim::macsec::wrap(f, {.an = 2, .pn = 0x01020304, .sci = kChannel, .include_sci = true, .encrypt = true});
    ASSERT_EQ(f.size(), 64u + 16 + 16);
    // EtherType, TCI (SC, E, C, AN 2), short length 0 (52 secured bytes), PN, SCI; the secured data unchanged.
    const Frame tag = {0x88, 0xE5, 0x2E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x02, 0xA7, 0xE5, 0x20, 0x05, 0x01, 0x01, 0x02};
    EXPECT_EQ(Frame(f.begin() + 12, f.begin() + 28), tag);
    const Frame plain = Plain();
    EXPECT_EQ(Frame(f.begin() + 28, f.end() - 16), Frame(plain.begin() + 12, plain.end()));
    EXPECT_EQ(Frame(f.end() - 16, f.end()), Frame(16, 0));

    const std::array<sim::macsec::RxAssociation, 2> sas = {{{true, 1, 0}, {true, 2, 0x01020304}}};
    EXPECT_EQ(sim::macsec::unwrap(f, kChannel, sas, true), sim::macsec::RxResult::Processed);
    EXPECT_EQ(f, Plain());
}

TEST(MacSecurity, ShortFramesAndImplicitChannels) {
    // 20 secured bytes give the short length; without the SCI the channel is the source address with port 1.
    const Frame plain = Plain();
    const Frame short_frame(plain.begin(), plain.begin() + 32);
    Frame f = short_frame;
    sim::macsec::wrap(f, {.an = 0, .pn = 7, .sci = 0, .include_sci = false, .encrypt = false});
    ASSERT_EQ(f.size(), 32u + 8 + 16);
    EXPECT_EQ(Frame(f.begin() + 12, f.begin() + 20), (Frame{0x88, 0xE5, 0x00, 20, 0, 0, 0, 7}));
    const sim::macsec::Sci implicit = 0x0100'0105'20E5'A702ull;
    const std::array<sim::macsec::RxAssociation, 2> sas = {{{true, 0, 0}, {}}};
    Frame other = f;
    EXPECT_EQ(sim::macsec::unwrap(other, kChannel, sas, false), sim::macsec::RxResult::NotTagged);
    EXPECT_EQ(other, f);
    EXPECT_EQ(sim::macsec::unwrap(f, implicit, sas, false), sim::macsec::RxResult::Processed);
    EXPECT_EQ(f, short_frame);
}

// Frames no valid association of the channel names, and replays, are left as they came.
TEST(MacSecurity, UnknownAssociationsAndReplaysLeaveTheFrameAlone) {
    Frame sent = Plain();
    sim::macsec::wrap(sent, {.an = 1, .pn = 5, .sci = kChannel, .include_sci = true, .encrypt = false});
    const struct {
        const char *Case;
        std::array<sim::macsec::RxAssociation, 2> Sas;
        bool Replay;
        sim::macsec::RxResult Result;
    } cases[] = {
        {"no association of its number", {{{true, 0, 0}, {true, 2, 0}}}, false, sim::macsec::RxResult::NotTagged},
        {"its association not valid", {{{false, 1, 0}, {}}}, false, sim::macsec::RxResult::NotTagged},
        {"below the lowest packet number", {{{true, 1, 6}, {}}}, true, sim::macsec::RxResult::Replayed},
        {"replays allowed", {{{true, 1, 6}, {}}}, false, sim::macsec::RxResult::Processed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        Frame f = sent;
        EXPECT_EQ(sim::macsec::unwrap(f, kChannel, c.Sas, c.Replay), c.Result);
        EXPECT_EQ(f, c.Result == sim::macsec::RxResult::Processed ? Plain() : sent);
    }
    Frame plain = Plain();
    EXPECT_EQ(sim::macsec::unwrap(plain, kChannel, {{{true, 1, 0}, {}}}, false), sim::macsec::RxResult::NotTagged);
}

// The gigabit layout as the adapter module programs it (transmit mode 2 with the channel, association 0 at packet
// number 1; receive mode 2 with replay protection, association 0 valid, lowest packet number 1; numbers
// byte-reversed): each frame leaves tagged with the next packet number and comes back whole, its FCS renewed; a
// replay, a receive side that is off or blind leave the tagged frame as it came.
TEST(MacSecurity, TheGigabitEngineAsItsRegistersDriveIt) {
    sim::Clock clock;
    sim::RegisterFile regs(clock);
    std::vector<std::string> log;
    sim::macsec::Engine::install_gigabit(regs, log);
    const auto reg = [&](uint32_t offset, uint32_t value) { regs.write(offset, 4, value); };
    reg(0xB004, 0x22);
    reg(0xB008, 0x20E5A702);
    reg(0xB00C, 0x0105);
    reg(0xB010, 0x8);
    reg(0xB018, 0x01000000);
    reg(0xB304, 0xB8);
    reg(0xB3D0, 0x20E5A702);
    reg(0xB3E0, 0x0105);
    reg(0xB310, 0x4);
    reg(0xB330, 0x01000000);
    EXPECT_EQ(log.front(), "macsec LSECTXCTRL 0x00000022");
    sim::macsec::Engine engine(sim::macsec::GIGABIT);

    const sim::macsec::Sci channel = 0x0000'0105'20E5'A702ull;
    for (uint32_t pn : {1u, 2u}) {
        Frame f = Plain();
        ASSERT_TRUE(engine.wrap(regs, f));
        EXPECT_EQ(Frame(f.begin() + 12, f.begin() + 20),
                  (Frame{0x88, 0xE5, 0x2C, 0x00, 0, 0, 0, static_cast<uint8_t>(pn)}));
        Frame expected = Plain();
        sim::macsec::wrap(expected, {.an = 0, .pn = pn, .sci = channel, .include_sci = true, .encrypt = true});
        EXPECT_EQ(f, expected);
        sim::append_fcs(f);
        EXPECT_EQ(engine.unwrap(regs, f, true), sim::macsec::RxResult::Processed);
        Frame plain = Plain();
        sim::append_fcs(plain);
        EXPECT_EQ(f, plain);
    }
    EXPECT_EQ(regs.peek(0xB018), 0x03000000u);

    Frame sent = Plain();
    ASSERT_TRUE(engine.wrap(regs, sent));  // packet number 3
    const struct {
        const char *Case;
        uint32_t Control, Lowest;
        bool Blind;
        sim::macsec::RxResult Result;
    } cases[] = {
        {"a replay", 0xB8, 0x04000000, false, sim::macsec::RxResult::Replayed},
        {"replays allowed", 0x38, 0x04000000, false, sim::macsec::RxResult::Processed},
        {"receive security off", 0x30, 0x01000000, false, sim::macsec::RxResult::NotTagged},
        {"a blind receive side", 0xB8, 0x01000000, true, sim::macsec::RxResult::NotTagged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        reg(0xB304, c.Control);
        reg(0xB330, c.Lowest);
        engine.rx_blind = c.Blind;
        Frame f = sent;
        EXPECT_EQ(engine.unwrap(regs, f), c.Result);
        EXPECT_EQ(f, c.Result == sim::macsec::RxResult::Processed ? Plain() : sent);
    }
    engine.rx_blind = false;
    reg(0xB004, 0x20);  // transmit security off
    Frame f = Plain();
    EXPECT_FALSE(engine.wrap(regs, f));
    EXPECT_EQ(f, Plain());
}

}  // namespace sim_mac_security_test
