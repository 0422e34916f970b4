// The clause-45 PHY block: MDIO cycles through the command and data registers, the MMD register files,
// the self-clearing reset, negotiation with a link partner, and what a variant adds.
#include <gtest/gtest.h>

#include <optional>

#include "clause45_phy.h"
#include "clock.h"

namespace sim_clause45_phy_test {

namespace {

using sim::Clause45Phy;
using sim::LinkPartnerConfig;
using sim::MdioBus;

// Exercises a simulated clause-45 PHY on a virtual clock. The Mdio fixture goes the whole way a
// driver would: it composes a command word, hands it to MdioBus, polls the busy bit and takes the
// result from the data register, while the bus writes an access log. The negotiation tests leave
// out the bus and call Clause45Phy directly with a partner config. Waiting means advancing the
// clock by hand, so a busy bit, a reset or a negotiation ends only after enough virtual time has
// been added.
constexpr uint32_t ID = 0x2468A5B3;
constexpr unsigned ADDRESS = 5;

LinkPartnerConfig partner(bool g10, bool g1, LinkPartnerConfig::Pause pause = LinkPartnerConfig::Pause::None) {
    LinkPartnerConfig config;
    config.present = true;
    config.speed_10g = g10;
    config.speed_1g = g1;
    config.pause = pause;
    return config;
}

struct Mdio : ::testing::Test {
    // Must stay declared before phy, which takes it in its constructor; members are built in
    // declaration order.
    sim::Clock clock;
    Clause45Phy phy{clock, {.id = ID, .firmware_20 = 0x0102}};
    // The bus asks this lambda for the PHY at an address; nullptr means nobody answers there,
    // which a read shows as 0xFFFF.
    MdioBus bus{[this](unsigned address) { return address == ADDRESS ? &phy : nullptr; }};
    std::vector<std::string> log;
    bool semaphore = true;

    // One cycle as the driver gives it: command, then poll the busy bit on the virtual clock.
    bool cycle(uint32_t command) {
        // Command words come without the busy bit, so it is added here. The semaphore member is
        // passed as it stands, which lets a test issue cycles without holding it.
        bus.write_command(command | MdioBus::BUSY, clock.now_ns(), semaphore, log);
        // At most 100 polls of 10 us, so a cycle that is still busy after 1 virtual ms counts as
        // failed and a stuck bus cannot hang the test.
        for (int i = 0; i < 100; ++i) {
            clock.advance_ns(10'000);
            if ((bus.read_command(clock.now_ns()) & MdioBus::BUSY) == 0) return true;
        }
        return false;
    }
    // Register in bits 0-15, MMD from bit 16, PHY address from bit 21, opcode from bit 26. Reading
    // MMD 1 register 2 at address 5 takes 0x00A10002 (opcode 0, address), then 0x0CA10002 (opcode
    // 3, read).
    static uint32_t command(unsigned address, unsigned mmd, unsigned reg, unsigned opcode) {
        return reg | mmd << 16 | address << 21 | opcode << 26;
    }
    // The address cycle has to come first, since it selects the register that the read cycle then
    // fetches. The value arrives in the upper half of the data register; nullopt means one of the
    // two cycles timed out, not that the register holds 0.
    std::optional<uint16_t> read(unsigned mmd, unsigned reg, unsigned address = ADDRESS) {
        if (!cycle(command(address, mmd, reg, 0)) || !cycle(command(address, mmd, reg, 3))) return std::nullopt;
        return static_cast<uint16_t>(bus.read_data() >> 16);
    }
    // The value is loaded before both cycles and has to survive the address cycle, because only
    // the second one (opcode 1) stores it.
    bool write(unsigned mmd, unsigned reg, uint16_t value) {
        bus.write_data(value);
        return cycle(command(ADDRESS, mmd, reg, 0)) && cycle(command(ADDRESS, mmd, reg, 1));
    }
};

TEST_F(Mdio, AddressThenReadOrWriteCyclesReachTheMmdRegisters) {
    EXPECT_EQ(read(1, 2), 0x2468);
    EXPECT_EQ(read(1, 3), 0xA5B3);
    EXPECT_EQ(read(0x1E, 0x20), 0x0102);
    ASSERT_TRUE(write(7, 0x20, 0x0000));
    EXPECT_EQ(read(7, 0x20), 0x0000);
    // Read-only bits keep their value; an unknown register reads 0.
    ASSERT_TRUE(write(1, 2, 0x1111));
    EXPECT_EQ(read(1, 2), 0x2468);
    EXPECT_EQ(read(2, 0x1234), 0);
    // Nobody at another address: all ones.
    EXPECT_EQ(read(1, 2, ADDRESS + 1), 0xFFFF);
    // The record holds what was sent, not what was stored: the 0x1111 aimed at the read-only
    // register is listed too.
    EXPECT_EQ(phy.writes(), (std::vector<Clause45Phy::Write>{{7, 0x20, 0}, {1, 2, 0x1111}}));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "mdio address phy 5 mmd 1 reg 0x0002");
    EXPECT_EQ(log[1], "mdio read phy 5 mmd 1 reg 0x0002 = 0x2468");
    for (const std::string &line : log) EXPECT_EQ(line.find("violation"), std::string::npos) << line;
}

TEST_F(Mdio, BusyClearsAfterTheCycleOrNeverWhenStuck) {
    // Issued on the bus directly, because cycle() would advance the clock and hide the exact
    // moment at which busy clears.
    bus.write_command(command(ADDRESS, 1, 2, 0) | MdioBus::BUSY, clock.now_ns(), true, log);
    EXPECT_TRUE(bus.read_command(clock.now_ns()) & MdioBus::BUSY);
    clock.advance_ns(MdioBus::CYCLE_NS - 1);
    EXPECT_TRUE(bus.read_command(clock.now_ns()) & MdioBus::BUSY);
    clock.advance_ns(1);
    EXPECT_FALSE(bus.read_command(clock.now_ns()) & MdioBus::BUSY);

    bus.faults.stuck = true;
    // Tests for an empty optional: the address cycle uses up its polls and read() gives up before
    // the read cycle.
    EXPECT_FALSE(read(1, 2));
}

TEST_F(Mdio, TheAccessLogFlagsCommandsWithoutTheSemaphoreOrWhileBusy) {
    semaphore = false;
    // Lacking the semaphore does not stop the cycle; the read still returns a value and the
    // violation appears only in the log.
    EXPECT_TRUE(read(1, 2));
    EXPECT_EQ(log[0], "violation MDIO command without the PHY semaphore");
    log.clear();
    semaphore = true;
    bus.write_command(command(ADDRESS, 1, 2, 0) | MdioBus::BUSY, clock.now_ns(), true, log);
    // No time passes between the two commands, so this one meets the first still in progress.
    // Entry 0 belongs to the first command and entry 1 is the violation.
    bus.write_command(command(ADDRESS, 1, 2, 3) | MdioBus::BUSY, clock.now_ns(), true, log);
    EXPECT_EQ(log[1], "violation MDIO command while busy");
}

TEST_F(Mdio, ResetBitReadsOneForTheResetTimeThenRegistersReturnToReset) {
    ASSERT_TRUE(write(3, 0, 0x4000));  // PCS loopback
    EXPECT_TRUE(phy.pcs_loopback());
    ASSERT_TRUE(write(4, 0, 0x8000));
    // This read itself takes virtual time, so the reset must last longer than its two cycles for
    // the bit to be seen set.
    EXPECT_EQ(read(4, 0).value() & 0x8000, 0x8000);
    EXPECT_TRUE(phy.in_reset());
    clock.advance_ns(phy.config().reset_ns);
    EXPECT_EQ(read(4, 0).value() & 0x8000, 0);
    // The loopback was set in MMD 3 and the reset given through MMD 4, so one reset restores the
    // registers of other MMDs as well.
    EXPECT_FALSE(phy.pcs_loopback());
    EXPECT_EQ(phy.resets(), 1u);

    phy.faults.reset_stuck = true;
    ASSERT_TRUE(write(4, 0, 0x8000));
    // Thirty reset times show that the bit is really stuck and not merely slow.
    clock.advance_ns(30 * phy.config().reset_ns);
    EXPECT_EQ(read(4, 0).value() & 0x8000, 0x8000);
}

TEST_F(Mdio, AlarmAndLowPower) {
    EXPECT_EQ(read(1, 0x9005), 0);
    phy.faults.overtemp = true;
    EXPECT_EQ(read(1, 0x9005), 0x0008);
    ASSERT_TRUE(write(0x1E, 0, 0x0800));
    EXPECT_TRUE(phy.low_power());
    ASSERT_TRUE(write(0x1E, 0, 0));
    EXPECT_FALSE(phy.low_power());
}

TEST_F(Mdio, AVariantAddsItsOwnRegistersAndBehaviours) {
    uint16_t seen = 0;
    phy.add(0x1E, 0xC47A, {.writable = 0x0803, .on_write = [&](uint16_t, uint16_t after) { seen = after; }});
    ASSERT_TRUE(write(0x1E, 0xC47A, 0xFFFF));
    // The hook gets the value after masking: 0xFFFF & 0x0803 = 0x0803.
    EXPECT_EQ(seen, 0x0803);
    EXPECT_EQ(read(0x1E, 0xC47A), 0x0803);
    EXPECT_TRUE(phy.exists(0x1E, 0xC47A));
}

struct NegotiationCase {
    const char *name;
    bool partner_10g, partner_1g;
    bool advertise_10g;
    Clause45Phy::Speed speed;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, ARestartBringsTheLinkUpAtTheBestSharedSpeed) {
    const NegotiationCase &c = GetParam();
    sim::Clock clock;
    int changes = 0;
    Clause45Phy phy(clock, {.id = ID}, partner(c.partner_10g, c.partner_1g, LinkPartnerConfig::Pause::Both),
                    [&] { ++changes; });
    // Withdraws the 10G advertisement, and has to come before the restart that uses it.
    if (!c.advertise_10g) phy.write(7, 0x20, 0);
    phy.write(7, 0, 0x1200);
    EXPECT_EQ(phy.peek(7, 0) & 0x0200, 0) << "restart clears itself";
    EXPECT_FALSE(phy.link_up());
    clock.advance_ns(phy.config().negotiation_ns);
    EXPECT_EQ(phy.speed(), c.speed);
    const bool up = c.speed != Clause45Phy::Speed::None;
    // Checked before the low-power write below, so the count covers only the link coming up; a
    // failed negotiation reports no change.
    EXPECT_EQ(changes, up ? 1 : 0);
    EXPECT_EQ((phy.read(0x1E, 1) & 0x8) != 0, up);
    EXPECT_EQ((phy.read(0x1E, 1) & 0x10) != 0, c.speed == Clause45Phy::Speed::G1);
    EXPECT_EQ((phy.read(7, 1) & 0x4) != 0, up);
    EXPECT_EQ(phy.read(7, 0x13) & 0xC00, up ? 0xC00 : 0);
    // Low power drops the link.
    phy.write(1, 0, 0x0800);
    EXPECT_FALSE(phy.link_up());
}

INSTANTIATE_TEST_SUITE_P(
    Partners, Negotiation,
    ::testing::Values(NegotiationCase{"Both10g", true, true, true, Clause45Phy::Speed::G10},
                      NegotiationCase{"Partner1g", false, true, true, Clause45Phy::Speed::G1},
                      NegotiationCase{"Only10gNotAdvertised", true, false, false, Clause45Phy::Speed::None},
                      NegotiationCase{"NoSharedSpeed", false, false, true, Clause45Phy::Speed::None}),
    [](const ::testing::TestParamInfo<NegotiationCase> &row) { return std::string(row.param.name); });

TEST(Clause45PhyPartner, NoPartnerNoLink) {
    sim::Clock clock;
    Clause45Phy phy(clock, {.id = ID});
    phy.write(7, 0, 0x1200);
    // Twice the negotiation time, so that a link which was only late would be caught.
    clock.advance_ns(phy.config().negotiation_ns * 2);
    EXPECT_FALSE(phy.link_up());
}

}  // namespace

}  // namespace sim_clause45_phy_test
