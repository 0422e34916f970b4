// The Microwire EEPROM block driven pin by pin: its commands, the write cycle on DO, the driver's mistakes in
// its log, and its fault switches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "microwire_eeprom.h"
#include "nvm.h"

namespace sim_microwire_test {

namespace {

// Drives a simulated Microwire EEPROM one pin change at a time and checks the results on DO, in
// the backing NVM and in the log. Each test calls Make first, since the part and its NVM do not
// exist before that. Command and Read select the part, shift bits through Send and Clock, then
// deselect. Simulated time moves in these tests where they advance clock_, so a write cycle lasts
// until a test ends it.
class Microwire : public ::testing::Test {
  protected:
    void Make(size_t words) {
        std::vector<uint16_t> image(words);
        for (size_t i = 0; i < words; ++i) image[i] = static_cast<uint16_t>(0x4000 + i);
        nvm_ = std::make_shared<sim::Nvm>("microwire-test", image);
        part_ = std::make_unique<sim::MicrowireEeprom>(clock_, nvm_, log_);
    }
    // One bit clocked in on the rising edge.
    bool Clock(bool di) {
        // DI is set while the clock is low, so it is already stable at the rising edge; DO is
        // sampled while the clock is still high.
        part_->pins(true, false, di);
        part_->pins(true, true, di);
        const bool out = part_->data_out();
        part_->pins(true, false, di);
        return out;
    }
    void Send(uint32_t bits, unsigned count) {
        // Most significant bit first. Testing i before the decrement lets the unsigned counter
        // stop at zero without wrapping.
        for (unsigned i = count; i-- > 0;) Clock(((bits >> i) & 1) != 0);
    }
    void Select() { part_->pins(true, false, false); }
    void Deselect() { part_->pins(false, false, false); }
    // A command from select to deselect: start bit, opcode, address (and data).
    void Command(uint32_t opcode, uint32_t address, int data = -1) {
        Select();
        // The start bit sits above the two opcode bits: opcode 1 becomes binary 101. Read sends
        // the same form directly, 0x6 being binary 110.
        Send(1u << 2 | opcode, 3);
        Send(address, part_->address_bits());
        if (data >= 0) Send(static_cast<uint32_t>(data), 16);
        Deselect();
    }
    uint16_t Read(uint32_t address) {
        Select();
        Send(0x6, 3);
        for (unsigned i = part_->address_bits(); i-- > 0;) {
            const bool out = Clock(((address >> i) & 1) != 0);
            EXPECT_EQ(out, i == 0 ? false : true) << "address bit " << i;  // the dummy zero after the last bit
        }
        uint16_t value = 0;
        for (int i = 0; i < 16; ++i) value = static_cast<uint16_t>(value << 1 | (Clock(false) ? 1 : 0));
        Deselect();
        return value;
    }
    // Opcode 0 is told apart by the top two address bits: 11 enables, 00 disables. With 6 address
    // bits the value sent is 0x30, with 8 it is 0xC0.
    void Enable() { Command(0, 0x3u << (part_->address_bits() - 2)); }
    void Disable() { Command(0, 0); }

    sim::Clock clock_;
    std::vector<std::string> log_;
    std::shared_ptr<sim::Nvm> nvm_;
    std::unique_ptr<sim::MicrowireEeprom> part_;
};

TEST_F(Microwire, ReadsWritesAndErasesWithTheEnableLatchAndAWriteCycle) {
    for (size_t words : {64u, 256u}) {
        SCOPED_TRACE(words);
        Make(words);
        EXPECT_EQ(part_->address_bits(), words == 64 ? 6u : 8u);
        EXPECT_EQ(Read(5), 0x4005);
        Enable();
        Command(1, 5, 0xBEEF);
        // Busy on DO while selected, for the write cycle; then ready.
        Select();
        EXPECT_FALSE(part_->data_out());
        clock_.advance_ns(sim::MicrowireEeprom::WRITE_CYCLE_NS);
        EXPECT_TRUE(part_->data_out());
        Deselect();
        EXPECT_EQ(nvm_->read(5), 0xBEEF);
        Command(3, 6);
        clock_.advance_ns(sim::MicrowireEeprom::WRITE_CYCLE_NS);
        EXPECT_EQ(nvm_->read(6), 0xFFFF);
        Disable();
        Command(1, 7, 0x1234);
        EXPECT_EQ(nvm_->read(7), 0x4007);
        EXPECT_EQ(log_.back(), "violation WRITE without EWEN: write 0x07 ignored");
        log_.clear();
    }
}

TEST_F(Microwire, ACommandDuringTheWriteCycleIsIgnoredAndLogged) {
    Make(64);
    Enable();
    Command(1, 1, 0x1111);
    // No time has passed since the first write, so this command arrives inside its write cycle.
    Command(1, 2, 0x2222);
    clock_.advance_ns(sim::MicrowireEeprom::WRITE_CYCLE_NS);
    EXPECT_EQ(nvm_->read(2), 0x4002);
    EXPECT_EQ(log_.back(), "violation command during the write cycle");
}

TEST_F(Microwire, FaultSwitches) {
    Make(64);
    part_->faults.write_protect = true;
    Enable();
    Command(1, 1, 0x1111);
    EXPECT_EQ(nvm_->read(1), 0x4001);
    EXPECT_EQ(log_.back(), "write 0x01 ignored");  // EWEN was sent: not the driver's mistake

    // A new part starts with its fault switches at their defaults; log_ and clock_ carry over.
    Make(64);
    part_->faults.drop_write = 2;
    Enable();
    for (uint16_t word : {1, 2, 3}) {
        Command(1, word, 0x7000 + word);
        // Ending the cycle before the next word keeps the dropped second write from being confused
        // with one refused as busy.
        clock_.advance_ns(sim::MicrowireEeprom::WRITE_CYCLE_NS);
    }
    EXPECT_EQ(nvm_->read(1), 0x7001);
    EXPECT_EQ(nvm_->read(2), 0x4002);
    EXPECT_EQ(nvm_->read(3), 0x7003);

    Make(64);
    part_->faults.never_ready = true;
    Enable();
    Command(1, 1, 0x1111);
    clock_.advance_ns(1'000 * sim::MicrowireEeprom::WRITE_CYCLE_NS);
    Select();
    EXPECT_FALSE(part_->data_out());

    Make(64);
    part_->faults.absent = true;
    Select();
    Send(0x6, 3);
    // Twelve clocks run past the six address bits, so a present part would have shown its dummy
    // zero by now.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(Clock(false));
}

}  // namespace

}  // namespace sim_microwire_test
