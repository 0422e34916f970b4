// The clause-22 PHY block's makers: the registers each keeps behind its indirect windows and through a software
// reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "clock.h"
#include "mdio_phy.h"

namespace sim_mdio_phy_test {

using sim::Clause22Phy;

TEST(Clause22PhyMakers, EachMakerKeepsWhatItsWindowsAreGiven) {
    sim::Clock clock;
    // LSI: register 17 reaches the indirect register register 16 names; register 16 itself is the address.
    Clause22Phy lsi(clock, {.id = 0x01540050});
    ASSERT_EQ(lsi.maker(), Clause22Phy::Maker::Lsi);
    for (const auto &[address, value] : {std::pair<uint16_t, uint16_t>{0x888B, 3}, {0x888A, 4}, {0x940E, 1}}) {
        lsi.write(16, address);
        lsi.write(17, value);
    }
    lsi.write(16, 0x888B);
    EXPECT_EQ(lsi.read(17), 3);
    EXPECT_EQ(lsi.indirect(0x888A), 4);
    EXPECT_EQ(lsi.indirect(0x940E), 1);
    EXPECT_EQ(lsi.indirect(0x1234), 0);
    EXPECT_EQ(lsi.read(16), 0x888B);

    // Atheros: register 30 reaches the debug register register 29 names.
    Clause22Phy atheros(clock, {.id = 0x004DD061});
    ASSERT_EQ(atheros.maker(), Clause22Phy::Maker::Atheros);
    atheros.write(29, 18);
    atheros.write(30, 0x0020);
    atheros.write(29, 16);
    atheros.write(30, 0x0040);
    atheros.write(29, 18);
    EXPECT_EQ(atheros.read(30), 0x0020);
    EXPECT_EQ(atheros.debug(16), 0x0040);

    // Marvell: register 30 behind 29 the same; a software reset keeps the registers written before it and the
    // mode register 0 it was written with, and the reset bit clears.
    Clause22Phy marvell(clock, {.id = 0x01410CB0, .m88_pages = true, .reset_ns = 1000});
    ASSERT_EQ(marvell.maker(), Clause22Phy::Maker::Marvell);
    marvell.write(29, 2);
    marvell.write(30, 0x000C);
    marvell.write(26, 0x0008);
    marvell.write(9, 0x3B00);
    marvell.write(0, 0xA000);
    EXPECT_EQ(marvell.read(0) & 0x8000, 0x8000);
    clock.advance_ns(2000);
    EXPECT_EQ(marvell.read(0), 0x2000);
    EXPECT_EQ(marvell.peek(26), 0x0008);
    EXPECT_EQ(marvell.peek(9), 0x3B00);
    EXPECT_EQ(marvell.debug(2), 0x000C);
    EXPECT_EQ(marvell.read(2), 0x0141);

    // Another maker's PHY returns to its reset values.
    Clause22Phy other(clock, {.id = 0x03C60121, .reset_ns = 1000});
    ASSERT_EQ(other.maker(), Clause22Phy::Maker::Other);
    other.write(9, 0x3B00);
    other.write(0, 0x8000);
    clock.advance_ns(2000);
    EXPECT_EQ(other.peek(9), 0x0300);
}

}  // namespace sim_mdio_phy_test
