// The two-wire bus blocks: whole transactions for command engines, a bit-banging master on the pins, and the
// module a machine file puts in a function's cage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "clock.h"
#include "i2c.h"
#include "platform.h"
#include "simtest.h"

namespace sim_i2c_test {

namespace {

using simtest::SimTest;
using simtest::TempDir;

// Runs register transactions against emulated two-wire devices and compares the results with the
// devices' own memory. The fixture fills a module with the bytes of kind "sr" and hangs both its
// memories on one bus, so a test can write through the bus and look straight into the module.
// Whole transactions go to the bus directly, while Master reaches it bit by bit through I2cPins
// and moves a simulated Clock on when the clock line is held. The remaining tests load machine
// files and read the module settings back, or try a 16-bit register device and named module kinds.
struct Bus : ::testing::Test {
    sim::I2cBus bus;
    sim::SfpModule module;
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test reads an unfilled
        // module. The bus is then given the addresses of the fixture's own memories, which is why
        // changes made over the bus show up in the module.
        ASSERT_TRUE(sim::sfp_kind_bytes("sr", module.a0.bytes(), module.a2.bytes()));
        bus.attach(sim::SfpModule::A0, &module.a0);
        bus.attach(sim::SfpModule::A2, &module.a2);
    }
};

TEST_F(Bus, RegisterTransactionsReadAndStoreThroughTheAddressPointer) {
    auto identifier = bus.read_register(0x50, 0, 1);
    ASSERT_TRUE(identifier);
    EXPECT_EQ(*identifier, std::vector<uint8_t>{3});
    // A read goes on from where the pointer stands and wraps at 256.
    auto oui = bus.read_register(0x50, 37, 3);
    ASSERT_TRUE(oui);
    EXPECT_EQ(*oui, (std::vector<uint8_t>{0x00, 0xA7, 0xE5}));
    // Two bytes from register 255 are register 255 and then register 0, so the second one is
    // compared with the start of the memory.
    auto wrapped = bus.read_register(0x51, 255, 2);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ((*wrapped)[1], module.a2.bytes()[0]);

    const uint8_t rate[] = {0x08};
    ASSERT_TRUE(bus.write_register(0x51, 110, rate));
    EXPECT_EQ(module.a2.bytes()[110], 0x08);
    // The write log pairs the register with the stored value. The pointer byte 110 gets no entry
    // of its own.
    EXPECT_EQ(module.a2.writes(), (std::vector<std::pair<uint8_t, uint8_t>>{{110, 0x08}}));
    // The first byte of a write only moves the pointer.
    const uint8_t pointer_only[] = {0x20};
    ASSERT_TRUE(bus.write(0x51, pointer_only));
    EXPECT_EQ(module.a2.writes().size(), 1u);
}

TEST_F(Bus, NothingAtAnAddressAndTheFaultSwitchesFailTheTransaction) {
    EXPECT_FALSE(bus.read_register(0x52, 0, 1));
    // The log shows a write although the test asked for a read: read_register first writes the
    // register number, and the address already fails in that phase.
    EXPECT_EQ(bus.log.back(), "i2c 0x52 w nack");

    bus.faults.no_ack = true;
    EXPECT_FALSE(bus.read_register(0x50, 0, 1));
    // The switch has to be off again, or the next case would fail at the address and prove nothing
    // about nack_after.
    bus.faults.no_ack = false;

    bus.faults.nack_after = 1;  // the pointer byte is taken, the data byte is not
    const uint8_t data[] = {0x55};
    EXPECT_FALSE(bus.write_register(0x51, 110, data));
    EXPECT_TRUE(module.a2.writes().empty());
}

// A bit-banging master as a driver writes one: open-drain lines, clock low while data moves.
struct Master {
    sim::Clock &clock;
    sim::I2cPins &pins;
    bool respect_stretching = true;

    // Polls in steps of 1000 ns of simulated time, so a hold of 50,000 ns takes about 50 rounds.
    // The limit of 1000 rounds, 1 ms in all, ends the loop even if the line never rises. With
    // respect_stretching off it returns at once and leaves the clock alone.
    void wait_clock_high() {
        for (int i = 0; respect_stretching && !pins.scl() && i < 1000; ++i) clock.advance_ns(1000);
    }
    // A start is the data line falling while the clock is high. Both lines are released first, so
    // the same sequence also works as a repeated start in the middle of a transfer. The clock goes
    // low last, because data may only change while it is low.
    void start() {
        pins.drive(true, true);
        wait_clock_high();
        pins.drive(true, false);
        pins.drive(false, false);
    }
    // A stop is the data line rising while the clock is high, so data must first be low, and it is
    // put there during the low clock phase.
    void stop() {
        pins.drive(false, false);
        pins.drive(true, false);
        wait_clock_high();
        pins.drive(true, true);
    }
    // The value is set up with the clock low, held for the whole high phase and sampled before the
    // clock falls. Sending true only releases the line, so the result can still be false when a
    // device pulls it down; write and read both build on that.
    bool bit(bool value) {  // sends a bit, returns the line as sampled
        pins.drive(false, value);
        pins.drive(true, value);
        wait_clock_high();
        bool line = pins.sda();
        pins.drive(false, value);
        return line;
    }
    bool write(uint8_t byte) {
        for (int i = 7; i >= 0; --i) bit((byte >> i) & 1);
        return !bit(true);  // the device's acknowledge pulls the line low
    }
    // Releases the line for eight clocks and shifts the device's bits in, highest first. The ninth
    // bit is the master's answer: low asks for another byte, released ends the read so that a stop
    // can follow.
    uint8_t read(bool ack) {
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i) byte = static_cast<uint8_t>(byte << 1 | (bit(true) ? 1 : 0));
        bit(!ack);
        return byte;
    }
};

struct SlowMemory : sim::I2cMemory {
    uint64_t stretch_ns() const override { return 50'000; }
};

TEST_F(Bus, ABitBangingMasterReadsAndWritesTheSameBytes) {
    sim::Clock clock;
    sim::I2cPins pins(clock, bus);
    Master master{clock, pins};

    master.start();
    // The address travels in bits 7 to 1 and bit 0 gives the direction: 0x51 << 1 is 0xA2, a
    // write. With bit 0 set, as in 0x50 << 1 | 1 = 0xA1, it is a read.
    EXPECT_TRUE(master.write(0x51 << 1));
    EXPECT_TRUE(master.write(118));
    EXPECT_TRUE(master.write(0x0C));
    master.stop();
    EXPECT_EQ(module.a2.bytes()[118], 0x0C);

    master.start();
    EXPECT_TRUE(master.write(0x50 << 1));
    EXPECT_TRUE(master.write(37));
    master.start();  // repeated start
    EXPECT_TRUE(master.write(0x50 << 1 | 1));
    // The pointer set to 37 before the repeated start still holds, so these reads take registers
    // 37, 38 and 39. Only the last one withholds the acknowledge.
    EXPECT_EQ(master.read(true), 0x00);
    EXPECT_EQ(master.read(true), 0xA7);
    EXPECT_EQ(master.read(false), 0xE5);
    master.stop();

    master.start();
    EXPECT_FALSE(master.write(0x33 << 1));  // nobody there
    master.stop();

    // After a refused acknowledge a master may start again while the acknowledge clock is still high.
    master.start();
    for (int i = 7; i >= 0; --i) master.bit(((0x33 << 1) >> i) & 1);
    // The ninth clock is driven by hand because Master::write would end it with the clock low, and
    // this case needs the clock still high for the new start.
    pins.drive(false, true);
    pins.drive(true, true);
    EXPECT_TRUE(pins.sda());  // nobody acknowledges
    pins.drive(true, false);  // start in the acknowledge slot
    pins.drive(false, false);
    EXPECT_TRUE(master.write(0x50 << 1));
    EXPECT_TRUE(master.write(0));
    master.start();
    EXPECT_TRUE(master.write(0x50 << 1 | 1));
    EXPECT_EQ(master.read(false), 0x03);
    master.stop();
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(pins.problems().empty()) << pins.problems().front();
    EXPECT_TRUE(pins.scl());
    EXPECT_TRUE(pins.sda());
}

TEST_F(Bus, ClockStretchingHoldsTheClockAndAMasterIgnoringItIsReported) {
    sim::Clock clock;
    SlowMemory slow;
    slow.bytes()[4] = 0x9A;
    bus.attach(0x48, &slow);
    sim::I2cPins pins(clock, bus);
    Master master{clock, pins};

    uint64_t before = clock.now_ns();
    master.start();
    ASSERT_TRUE(master.write(0x48 << 1));
    ASSERT_TRUE(master.write(4));
    master.start();
    ASSERT_TRUE(master.write(0x48 << 1 | 1));
    EXPECT_EQ(master.read(false), 0x9A);
    master.stop();
    // Three bytes are written and one is read, each a chance for the device to hold the clock. The
    // bound asks for three holds, 150,000 ns, and leaves room for more.
    EXPECT_GE(clock.now_ns() - before, 3 * 50'000u);
    EXPECT_TRUE(pins.problems().empty());

    master.respect_stretching = false;
    master.start();
    // The results are ignored here since only the report matters. The list was empty just before,
    // so its first entry must come from this transfer.
    master.write(0x48 << 1);
    master.write(4);
    master.stop();
    ASSERT_FALSE(pins.problems().empty());
    EXPECT_EQ(pins.problems().front(), "clock pulled low while a device held it (stretching ignored)");
}

// The text is pasted in as raw JSON: a kind name needs its own quotes, an object its braces.
std::string machine_with_module(const std::string &module) {
    return R"({"functions": [{"location": "0000:3b:00.0", "vendor": "0x7357", "device": "0xE572", "module": )" + module +
           "}]}";
}

TEST_F(SimTest, MachineFilePutsANamedKindBytesOrAFileInTheCage) {
    TempDir dir;
    std::array<uint8_t, 512> image{};
    image[0] = 3;
    image[256 + 110] = 0x08;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before load_machine reads it. The first 256 bytes become a0 and the rest a2, which puts
    // image[256 + 110] at a2[110].
    std::ofstream(dir.path() + "/module.bin", std::ios::binary).write(reinterpret_cast<const char *>(image.data()), 512);

    sim::load_machine(machine_with_module(R"("1000base_t")"), dir.path());
    const sim::ModuleConfig &named = sim::platform().config.functions[0].module;
    EXPECT_TRUE(named.present);
    EXPECT_EQ(named.kind, "1000base_t");
    EXPECT_EQ(named.a0[6], 0x08);

    sim::load_machine(machine_with_module(R"({"file": "module.bin"})"), dir.path());
    const sim::ModuleConfig &file = sim::platform().config.functions[0].module;
    EXPECT_TRUE(file.present);
    EXPECT_EQ(file.a0[0], 3);
    EXPECT_EQ(file.a2[110], 0x08);

    sim::load_machine(machine_with_module(R"({"a0": "03 04 07", "a2": "00 01"})"), dir.path());
    const sim::ModuleConfig &bytes = sim::platform().config.functions[0].module;
    EXPECT_EQ(bytes.a0[2], 0x07);
    EXPECT_EQ(bytes.a2[1], 0x01);
    // A list shorter than the memory fills it from byte 0 and leaves the rest zero.
    EXPECT_EQ(bytes.a2[2], 0x00);

    sim::load_machine(machine_with_module(R"("none")"), dir.path());
    EXPECT_FALSE(sim::platform().config.functions[0].module.present);

    const struct {
        std::string module, message;
    } refused[] = {
        {R"("xfp")", R"(machine: functions[0].module: unknown module kind "xfp" (none, sr, )"},
        {R"({"a0": "0"})", "machine: functions[0].module.a0: expected pairs of hex digits"},
        {R"({"a2": "00"})", "machine: functions[0].module.a0: missing"},
        {R"({"file": "missing.bin"})", "machine: functions[0].module.file: cannot read "},
        {R"({"file": "module.bin", "a0": "00"})", "machine: functions[0].module.file: give a file or a0/a2, not both"},
        {R"({"page": 1})", "machine: functions[0].module.page: unknown key"},
    };
    for (const auto &test : refused) {
        SCOPED_TRACE(test.module);
        // Stays in place if the load succeeds, so a wrongly accepted module shows up as a readable
        // mismatch.
        std::string message = "(accepted)";
        try {
            sim::load_machine(machine_with_module(test.module), dir.path());
        } catch (const sim::MachineError &error) {
            message = error.what();
        }
        // Only the beginning is compared, because the list of kinds and the file path that end
        // some messages are left open.
        EXPECT_EQ(message.substr(0, test.message.size()), test.message) << message;
    }
}

}  // namespace

namespace {

TEST(I2cRegister16, CombinedTransfersStoreAndAnswerWithChecksums) {
    sim::I2cBus bus;
    sim::I2cRegister16 device;
    bus.attach(0x2C, &device);
    // Register 0x0123 (high bits in bits 7:1), value 0xBEEF, then the one's complement of the sum.
    auto add = [](unsigned a, unsigned b) { return static_cast<uint8_t>(((a + b) + ((a + b) >> 8)) & 0xFF); };
    // 0x0123 >> 7 is 2, and the mask drops register bit 7, which lo already carries, so bit 0
    // stays clear for a write. The bytes are 0x02 and 0x23.
    const uint8_t hi = (0x0123 >> 7) & 0xFE, lo = 0x23;
    // 0x02 + 0x23 = 0x25, plus 0xBE = 0xE3, plus 0xEF = 0x1D2. The carry is added back in to give
    // 0xD3, and its complement is 0x2C.
    const uint8_t sum = static_cast<uint8_t>(~add(add(add(hi, lo), 0xBE), 0xEF));
    const uint8_t write[] = {hi, lo, 0xBE, 0xEF, sum};
    ASSERT_TRUE(bus.write(0x2C, write));
    EXPECT_EQ(device.registers()[0x0123], 0xBEEF);
    // Bit 0 of the first byte turns the transfer into a read request, which has its own checksum:
    // 0x03 + 0x23 = 0x26, complement 0xD9. The value is then fetched by a separate bus read.
    const uint8_t request[] = {static_cast<uint8_t>(hi | 1), lo, static_cast<uint8_t>(~add(hi | 1, lo))};
    ASSERT_TRUE(bus.write(0x2C, request));
    auto answer = bus.read(0x2C, 3);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (std::vector<uint8_t>{0xBE, 0xEF, static_cast<uint8_t>(~add(0xBE, 0xEF))}));
    // A wrong checksum is not acknowledged and stores nothing.
    const uint8_t bad[] = {hi, lo, 0x00, 0x01, sum};
    // These bytes would need the checksum 0xD9, but they carry the 0x2C of the earlier write.
    EXPECT_FALSE(bus.write(0x2C, bad));
    EXPECT_EQ(device.registers()[0x0123], 0xBEEF);
    EXPECT_EQ(device.checksum_errors(), 1u);
    device.corrupt_reads = 1;
    ASSERT_TRUE(bus.write(0x2C, request));
    answer = bus.read(0x2C, 3);
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)[2], static_cast<uint8_t>(~add(0xBE, 0xEF)));
}

TEST(QsfpKinds, NamedKindsFillTheSff8436Map) {
    std::array<uint8_t, 256> a0{}, a2{};
    ASSERT_TRUE(sim::sfp_kind_bytes("qsfp_sr", a0, a2));
    EXPECT_TRUE(sim::module_kind_is_qsfp("qsfp_sr"));
    EXPECT_FALSE(sim::module_kind_is_qsfp("sr"));
    EXPECT_EQ(a0[0], 0x0D);
    EXPECT_EQ(a0[131], 0x10);
    EXPECT_EQ((std::array<uint8_t, 3>{a0[165], a0[166], a0[167]}), (std::array<uint8_t, 3>{0x00, 0xA7, 0xE5}));
    ASSERT_TRUE(sim::sfp_kind_bytes("qsfp_aoc", a0, a2));
    // The arrays still hold the previous kind's bytes, so a zero here also shows that the old 0x10
    // was overwritten.
    EXPECT_EQ(a0[131], 0);
    EXPECT_EQ(a0[130], 0x23);
    EXPECT_GT(a0[146], 0);
    EXPECT_EQ(a0[147] >> 4, 0);
    const std::vector<std::string> kinds = sim::sfp_kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "qsfp_passive_cable"), kinds.end());
}

}  // namespace

}  // namespace sim_i2c_test
