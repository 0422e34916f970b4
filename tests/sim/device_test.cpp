// Device models as register files: per-register behaviour, hooks and timed side effects on the virtual clock.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "device.h"
#include "pcitest.h"
#include "platform.h"

namespace sim_device_test {

namespace {

using simtest::SimTest;

// Tests register files at two levels. The Selftest fixture loads a machine with one device and
// reaches its registers over the simulated bus, while the SimTest cases mostly build a
// RegisterFile by hand and give it registers with hooks. Bus reads and writes obey masks and
// trigger side effects; poke and peek go straight to the stored value, so the tests use them to
// set up a state and to look at it undisturbed. Timed effects appear only when the virtual clock
// is advanced.
constexpr const char *kAt = "0000:03:00.0";

class Selftest : public SimTest {
protected:
    void SetUp() override {
        sim::load_machine(pcitest::machine({R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9",
            "model": "selftest", "bars": [{"type": "mem64", "size": "0x20000"}, {"type": "io", "size": "0x20"}])"}));
    }
    static uint32_t read(uint32_t offset, unsigned size = 4) { return sim::register_read(kAt, 0, offset, size); }
    static void write(uint32_t offset, uint32_t value, unsigned size = 4) { sim::register_write(kAt, 0, offset, value, size); }
};

TEST_F(Selftest, RegistersBehaveAsTheirTableSays) {
    // Each row pokes a stored value, writes over the bus, peeks, then reads twice; the second read
    // exposes clear-on-read. EVENTS is write-1-to-clear: 0xF3 with 0x11 written leaves 0xE2. CAUSE
    // ignores the write, reads 5 once and then 0.
    const struct {
        const char *name;
        uint32_t offset, poke, write, after_write, first_read, second_read;
    } cases[] = {
        // name       offset  stored      written     stored after  read        read again
        {"CTRL", 0x00, 0x00000000, 0xA5A5F00F, 0xA5A5F00F, 0xA5A5F00F, 0xA5A5F00F},
        {"STATUS", 0x08, 0x00000000, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000},
        {"EVENTS", 0x0C, 0x000000F3, 0x00000011, 0x000000E2, 0x000000E2, 0x000000E2},
        {"CAUSE", 0x10, 0x00000005, 0xFFFFFFFF, 0x00000005, 0x00000005, 0x00000000},
        {"ID", 0x1C, 0x5E1F7E57, 0x00000000, 0x5E1F7E57, 0x5E1F7E57, 0x5E1F7E57},
        {"unlisted", 0x40, 0x00000000, 0x12345678, 0x00000000, 0x00000000, 0x00000000},
    };
    // The static cast is unchecked and holds only because the fixture's device is a RegisterModel.
    sim::RegisterFile &regs = static_cast<sim::RegisterModel *>(sim::pci_device(kAt))->bar(0);
    for (const auto &c : cases) {
        regs.poke(c.offset, c.poke);
        write(c.offset, c.write);
        // Has to come before the reads, since peeking leaves CAUSE alone while a read clears it.
        EXPECT_EQ(sim::register_peek(kAt, 0, c.offset), c.after_write) << c.name;
        EXPECT_EQ(read(c.offset), c.first_read) << c.name;
        EXPECT_EQ(read(c.offset), c.second_read) << c.name;
    }
}

TEST_F(Selftest, NarrowAccessesTouchOnlyTheirBytes) {
    write(0x00, 0x11223344);
    // Bytes are little-endian within the register: offset 1 of 0x11223344 is 0x33 and the half at
    // offset 2 is 0x1122.
    EXPECT_EQ(read(0x01, 1), 0x33u);
    EXPECT_EQ(read(0x02, 2), 0x1122u);
    write(0x02, 0xBEEF, 2);
    EXPECT_EQ(read(0x00), 0xBEEF3344u);
    // Clear-on-read clears only the bytes read; write-1-to-clear only the bytes written.
    sim::RegisterFile &regs = static_cast<sim::RegisterModel *>(sim::pci_device(kAt))->bar(0);
    regs.poke(0x10, 0x0101);
    EXPECT_EQ(read(0x10, 1), 0x01u);
    EXPECT_EQ(sim::register_peek(kAt, 0, 0x10), 0x0100u);
    regs.poke(0x0C, 0x0101);
    // Offset 0x0D is the second byte of the register at 0x0C, so 0xFF there clears bit 8 of 0x0101
    // and leaves bit 0 set.
    write(0x0D, 0xFF, 1);
    EXPECT_EQ(sim::register_peek(kAt, 0, 0x0C), 0x0001u);
}

TEST_F(Selftest, StartMakesDoneAppearFiveVirtualMillisecondsLater) {
    write(0x04, 0x1);
    EXPECT_EQ(read(0x04) & 1, 1u);
    // One nanosecond short of 5 ms, to pin down the exact moment of completion.
    sim::advance_ns(4'999'999);
    EXPECT_EQ(read(0x08), 0u);
    sim::advance_ns(1);
    EXPECT_EQ(read(0x08), 1u);
    EXPECT_EQ(read(0x04), 0u) << "START clears when the run is done";
    // The same completion also sets bit 0 in the event and cause registers. The cause goes away
    // with its first read.
    EXPECT_EQ(read(0x0C), 1u);
    EXPECT_EQ(read(0x10), 1u);
    EXPECT_EQ(read(0x10), 0u);

    // A second START clears DONE and restarts the 5 ms.
    write(0x04, 0x1);
    EXPECT_EQ(read(0x08), 0u);
    sim::advance_ns(3'000'000);
    // A START during a run replaces it. The first run would have ended at 5 ms, yet DONE is still
    // clear at 6 ms and appears at 8 ms, which is 3 + 5.
    write(0x04, 0x1);
    sim::advance_ns(3'000'000);
    EXPECT_EQ(read(0x08), 0u);
    sim::advance_ns(2'000'000);
    EXPECT_EQ(read(0x08), 1u);
}

TEST_F(Selftest, HooksAndSelfClearingBits) {
    // This bit clears itself at once and leaves bit 1 set in the event register.
    write(0x04, 0x2);  // RAISE
    EXPECT_EQ(read(0x04), 0u);
    EXPECT_EQ(read(0x0C), 0x2u);
    write(0x18, 0x1);  // RESET clears itself after 1 ms
    sim::advance_ns(999'999);
    EXPECT_EQ(read(0x18), 1u);
    sim::advance_ns(1);
    EXPECT_EQ(read(0x18), 0u);
    // The register counts its own reads, so two reads give 1 and 2, and the peek afterwards must
    // still find 2.
    EXPECT_EQ(read(0x20), 1u);
    EXPECT_EQ(read(0x20), 2u);
    EXPECT_EQ(sim::register_peek(kAt, 0, 0x20), 2u) << "peeking has no side effect";
}

TEST_F(Selftest, IoBarReachesTheSameRegistersIndirectly) {
    const unsigned io = 2;  // the mem64 BAR takes 0 and 1
    // The I/O BAR is a window: offset 0 takes the number of a register and offset 4 reads or
    // writes the register so chosen. The selection must therefore be written first.
    sim::register_write(kAt, io, 0x0, 0x14);
    sim::register_write(kAt, io, 0x4, 0xCAFE0001);
    EXPECT_EQ(read(0x14), 0xCAFE0001u);
    sim::register_write(kAt, io, 0x0, 0x1C);
    EXPECT_EQ(sim::register_read(kAt, io, 0x4), 0x5E1F7E57u);
}

TEST_F(SimTest, ModelsAreTablesOfRegistersWithHooks) {
    sim::Clock &clock = sim::platform().clock;
    sim::RegisterFile regs(clock);
    int writes = 0;
    regs.add({.offset = 0x0, .name = "MASKED", .reset = 0xF0, .writable = 0x0F});
    regs.add({.offset = 0x4,
              .name = "DOORBELL",
              .writable = 0xFF,
              .on_write = [&](sim::RegisterFile &file, uint32_t before, uint32_t after) {
                  ++writes;
                  // A poke ignores the writable mask. The doorbell goes from 0 to 0x12, so MASKED
                  // becomes 0x12, although a bus write could not have changed its upper four bits.
                  file.poke(0x0, before + after);
              }});
    // The value is worked out by the hook at each read and follows the clock without being stored.
    regs.add({.offset = 0x8, .name = "LIVE", .on_read = [&](sim::RegisterFile &, uint32_t) { return uint32_t(clock.now_ns() & 0xFF); }});
    EXPECT_EQ(regs.read(0x0, 4), 0xF0u);
    regs.write(0x0, 4, 0xFF);
    EXPECT_EQ(regs.read(0x0, 4), 0xFFu) << "read-only bits keep their value";
    regs.write(0x4, 4, 0x12);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(regs.peek(0x0), 0x12u);
    sim::advance_ns(7);
    EXPECT_EQ(regs.read(0x8, 4), (clock.now_ns() & 0xFF));
    regs.write(0x0, 4, 0x3);
    // The write before left 0x13 in MASKED, so finding 0xF0 afterwards proves that the reset value
    // came back.
    regs.reset();
    EXPECT_EQ(regs.peek(0x0), 0xF0u);
    // Any offset inside a register finds it: 5 lies within the four bytes starting at 4.
    EXPECT_EQ(regs.find(0x5)->name, "DOORBELL");
    EXPECT_EQ(regs.find(0xC), nullptr);
}

// "stuck_bit" holds the named bits of a register of the first memory BAR whatever the bus writes; a bad entry is
// refused with its key.
TEST_F(SimTest, StuckBitsHoldWhateverTheBusWrites) {
    auto machine = [](const std::string &stuck) {
        return pcitest::machine({std::string(R"("location": "0000:03:00.0", "vendor": "C41A", "device": "E0C9",
            "model": "selftest", "bars": [{"type": "mem64", "size": "0x20000"}], "faults": {"stuck_bit": )") +
                                 stuck + "}"});
    };
    // The offsets and masks are decimal: 20 is 0x14 and 240 is 0xF0. Without a value given, the
    // bits are held at 0, so writing all ones reads back as 0xFFFFFF0F.
    sim::load_machine(machine(R"([{"offset": 20, "bits": 240}, {"offset": 0, "bits": 1}])"));
    sim::register_write(kAt, 0, 0x14, 0xFFFFFFFF, 4);
    EXPECT_EQ(sim::register_read(kAt, 0, 0x14, 4), 0xFFFFFF0Fu);
    sim::register_write(kAt, 0, 0x00, 0xFFFFFFFF, 4);
    EXPECT_EQ(sim::register_read(kAt, 0, 0x00, 4), 0xFFFFFFFEu);
    EXPECT_EQ(sim::register_read(kAt, 0, 0x14 - 4, 4), 0u);  // other registers as they were
    for (const char *bad : {R"({"offset": 2, "bits": 1})", R"({"offset": 4, "bits": 0})", R"({"offset": 4})",
                            R"({"offset": 4, "bits": 1, "value": 1})", "7"}) {
        EXPECT_THROW(sim::load_machine(machine(bad)), sim::MachineError) << bad;
    }
}

// A model's summary of some registers stays true: the count of watched changes moves with every way a watched
// register's value can change, and with none of another register's.
TEST_F(SimTest, WatchedRegistersCountEveryChangeOfTheirValues) {
    sim::Clock &clock = sim::platform().clock;
    sim::RegisterFile regs(clock);
    regs.add({.offset = 0x0, .name = "FILTER", .writable = 0xFFFFFFFF});
    regs.add({.offset = 0x4, .name = "COUNT", .writable = 0xFFFFFFFF, .clear_on_read = 0xFFFFFFFF});
    regs.add({.offset = 0x8, .name = "OTHER", .writable = 0xFFFFFFFF});
    // There is no register at 0x10, so there is nothing to watch and the call says so.
    EXPECT_FALSE(regs.watch(0x10));
    ASSERT_TRUE(regs.watch(0x0));
    ASSERT_TRUE(regs.watch(0x4));
    // These run in order on the same registers. The counter may also move when the value stays the
    // same: COUNT is already 0 when the clearing read runs, and FILTER is 0 when the partial reset
    // follows the full one. Users of the counter may take an unchanged count as proof of unchanged
    // values, but not a moved one as proof of a change.
    const std::pair<const char *, std::function<void()>> changes[] = {
        {"bus write", [&] { regs.write(0x0, 4, 1); }},
        {"narrow bus write", [&] { regs.write(0x1, 1, 2); }},
        {"poke", [&] { regs.poke(0x0, 3); }},
        {"set bits", [&] { regs.set_bits(0x0, 4); }},
        {"read that clears", [&] { (void)regs.read(0x4, 4); }},
        {"reset", [&] { regs.reset(); }},
        {"reset of some", [&] { regs.reset_where([](uint32_t offset) { return offset == 0x0; }); }},
        {"add", [&] { regs.add({.offset = 0x0, .name = "FILTER", .reset = 7, .writable = 0xFFFFFFFF}); }},
    };
    for (const auto &[name, change] : changes) {
        const uint64_t before = regs.watched_changes();
        change();
        EXPECT_NE(regs.watched_changes(), before) << name;
    }
    // Neither access to the unwatched register nor a peek at a watched one may move the count.
    const uint64_t before = regs.watched_changes();
    regs.write(0x8, 4, 5);
    regs.poke(0x8, 6);
    (void)regs.read(0x8, 4);
    (void)regs.peek(0x0);
    EXPECT_EQ(regs.watched_changes(), before);
    EXPECT_EQ(regs.peek(0x0), 7u) << "the added register keeps being watched";
    // Adding a register over a watched one must carry the watch over, or a summary built on the
    // count would go stale unnoticed.
    regs.write(0x0, 4, 8);
    EXPECT_NE(regs.watched_changes(), before);
}

// A hook may add a register over its own: the running hook finishes with what it captured, and the next write
// runs the new one.
TEST_F(SimTest, AHookMayReplaceItsOwnRegister) {
    sim::Clock &clock = sim::platform().clock;
    sim::RegisterFile regs(clock);
    std::vector<std::string> calls;
    const std::string first = "first hook, its capture long enough to live outside std::function's own storage";
    // The text is captured by value, so it lives in the closure that the add() below replaces
    // while it is running. The closure has to stay alive until the hook returns, because the
    // push_back after add() still reads the text.
    regs.add({.offset = 0x0, .name = "SELF", .writable = 0xFF, .on_write = [&calls, &regs, first](sim::RegisterFile &, uint32_t, uint32_t after) {
                  regs.add({.offset = 0x0, .name = "SELF", .writable = 0xFF,
                            .on_write = [&calls](sim::RegisterFile &, uint32_t, uint32_t v) { calls.push_back("second " + std::to_string(v)); }});
                  calls.push_back(first + " " + std::to_string(after));
              }});
    // This write runs only the first hook; the replacement does not see the write during which it
    // was added.
    regs.write(0x0, 4, 1);
    regs.write(0x0, 4, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{first + " 1", "second 2"}));
}

}  // namespace

}  // namespace sim_device_test
