// The link-security tag framing of the 10 Gb MACs (sim/blocks/mac_security.h): the bytes a transmit association
// puts around a frame, and which receive associations take them off again.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "mac_security.h"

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

}  // namespace sim_mac_security_test
