// The retimer board's two-wire devices: the port expander's pins, the retimer's reset line and restart, the
// multiplexer's branches.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "i2c.h"
#include "retimer.h"

namespace sim_retimer_test {

namespace {

constexpr uint8_t kRetimer = 0x5F, kExpander = 0x70;

// A read of one of the retimer's registers by the combined protocol; nullopt where it does not answer.
std::optional<uint16_t> ReadRetimer(sim::I2cBus &bus, uint16_t reg) {
    const auto add = [](unsigned a, unsigned b) { return static_cast<uint8_t>(((a + b) + ((a + b) >> 8)) & 0xFF); };
    const uint8_t hi = static_cast<uint8_t>(((reg >> 7) & 0xFE) | 1), lo = static_cast<uint8_t>(reg);
    const uint8_t request[] = {hi, lo, static_cast<uint8_t>(~add(hi, lo))};
    if (!bus.write(kRetimer, request)) return std::nullopt;
    const auto answer = bus.read(kRetimer, 3);
    if (!answer) return std::nullopt;
    return static_cast<uint16_t>((*answer)[0] << 8 | (*answer)[1]);
}

struct Board : ::testing::Test {
    sim::Clock clock;
    std::vector<std::string> log;
    sim::Retimer retimer{clock, log};
    sim::PortExpander expander;
    sim::I2cBus bus;
    void SetUp() override {
        expander.on_pins = [this](uint8_t, uint8_t after) { retimer.set_reset_line((after & 0x2) != 0); };
        bus.attach(kRetimer, &retimer);
        bus.attach(kExpander, &expander);
    }
    bool Expander(uint8_t reg, uint8_t value) {
        const uint8_t bytes[] = {value};
        return bus.write_register(kExpander, reg, bytes);
    }
};

// The expander's pin 1 resets the retimer only while it is an output driven low; released, the retimer answers
// its power-on values after its boot time and has forgotten its scratch register.
TEST_F(Board, TheExpandersPinResetsTheRetimer) {
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::GLOBAL_ID_MSB), 1);
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::EFUSE_STATUS), 1);
    retimer.registers()[sim::Retimer::SCRATCH] = 0x5AA5;
    ASSERT_TRUE(Expander(sim::PortExpander::OUTPUT, 0xFD));  // low, but still an input: pulled high
    EXPECT_EQ(retimer.resets(), 0u);
    ASSERT_TRUE(Expander(sim::PortExpander::CONFIG, 0xFD));  // now driven low: held in reset
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::SCRATCH), std::nullopt);
    EXPECT_EQ(bus.read_register(kExpander, sim::PortExpander::INPUT, 1), std::vector<uint8_t>{0xFD});
    ASSERT_TRUE(Expander(sim::PortExpander::OUTPUT, 0xFF));
    EXPECT_EQ(retimer.resets(), 1u);
    EXPECT_EQ(log, std::vector<std::string>{"retimer reset"});
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::SCRATCH), std::nullopt);  // still booting
    clock.advance_ns(sim::Retimer::BOOT_NS);
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::SCRATCH), 0);
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::GLOBAL_ID_MSB), 1);
    // A retimer whose EEPROM does not load reports it after the next restart.
    retimer.eeprom_fails = true;
    ASSERT_TRUE(Expander(sim::PortExpander::OUTPUT, 0xFD));
    ASSERT_TRUE(Expander(sim::PortExpander::OUTPUT, 0xFF));
    clock.advance_ns(sim::Retimer::BOOT_NS);
    EXPECT_EQ(ReadRetimer(bus, sim::Retimer::EFUSE_STATUS), 0);
    EXPECT_EQ(retimer.resets(), 2u);
}

// The multiplexer leads its address to the selected branch; an empty branch answers nothing.
TEST(I2cMux, TheSelectionPicksTheBranchAtEachStart) {
    unsigned selected = 0;
    sim::I2cMux mux([&selected] { return selected; });
    sim::I2cMemory first, second;
    first.bytes()[4] = 0x11;
    second.bytes()[4] = 0x22;
    mux.branches = {&first, nullptr};
    sim::I2cBus bus;
    bus.attach(0x50, &mux);
    EXPECT_EQ(bus.read_register(0x50, 4, 1), std::vector<uint8_t>{0x11});
    selected = 1;
    EXPECT_EQ(bus.read_register(0x50, 4, 1), std::nullopt);
    mux.branches[1] = &second;
    EXPECT_EQ(bus.read_register(0x50, 4, 1), std::vector<uint8_t>{0x22});
}

}  // namespace

}  // namespace sim_retimer_test
