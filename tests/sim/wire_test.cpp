// The wire end of every function: the machine file's far ends, delay and faults, frames held until their time,
// the link negotiated between the two ends, and the function's own switches over the far end.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "machine.h"
#include "peers.h"
#include "simapi.h"
#include "wire.h"

namespace sim_wire_test {

namespace {

// Both locations also stand literally inside the raw JSON strings below, where a cable names its
// far end by location, so changing a value here means changing those strings too.
constexpr char kA[] = "0000:01:00.0";
constexpr char kB[] = "0000:01:00.1";

// `wire` is pasted in as raw JSON, so a plain word must bring its own quotes, as `R"("plug")"`
// does, and an object its braces.
std::string Function(const char *location, const std::string &wire) {
    return std::string(R"({"location": ")") + location + R"(", "vendor": "7357", "device": "2468", "wire": )" + wire + "}";
}
// kA's function comes first and kB's second. A test that gives only the first wire gets a kB that
// merely captures, yet still receives what a cable from kA brings.
std::string Machine(const std::string &a_wire, const std::string &b_wire = R"("capture")") {
    return R"({"functions": [)" + Function(kA, a_wire) + ", " + Function(kB, b_wire) + "]}";
}

// Adds the four bytes that Arrivals takes off again, so a received frame can be compared directly
// with the one built before this call.
sim::Frame WithFcs(sim::Frame frame) {
    sim::append_fcs(frame);
    return frame;
}

// What reached a function: each frame (without FCS), the virtual time it came, whether its FCS was bad.
struct Arrivals {
    struct Arrival {
        sim::Frame frame;
        uint64_t at;
        bool bad;
    };
    std::vector<Arrival> seen;
    // Call this after load_machine, with a location of that machine, because the pointer from
    // wire_at is used unchecked. The callback holds `this`, so the object must stay alive and in
    // place for as long as frames can arrive.
    void Attach(const char *location) {
        sim::wire_at(location)->attach([this](sim::Frame frame, bool bad) {
            // Corrupted frames carry an FCS too, so four bytes come off in either case. A frame
            // shorter than that would wrap the unsigned size.
            frame.resize(frame.size() - 4);
            seen.push_back({std::move(frame), sim::now_ns(), bad});
        });
    }
};

class WireEnds : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT leaves the test body early, so no test hands its machine,
    // with its faults and delays, to the next.
    void TearDown() override { sim::load_default_machine(); }
};

TEST_F(WireEnds, TheMachineFileNamesTheFarEndWithItsDelayFaultsAndBound) {
    const std::string base = R"({"functions": [{"location": "0000:06:00.0", "vendor": "7357", "device": "2468", "wire": )";
    // "/tmp" is the folder against which a relative shared path is resolved, so "a.wire" becomes
    // "/tmp/a.wire" below. The lambda returns a copy of the function's configuration, which
    // therefore outlives the temporary machine.
    auto parse = [&](const std::string &wire) { return sim::parse_machine(base + wire + "}]}", "/tmp", "test").functions[0]; };
    EXPECT_EQ(parse(R"({"plug": true})").wire, "plug");
    EXPECT_EQ(parse(R"({"capture": true, "delay_ns": 700})").wire_options.delay_ns, 700u);
    // A cable leaves no keyword in `wire`: the field holds the far end's location itself.
    EXPECT_EQ(parse(R"({"cable": "0000:06:00.1"})").wire, "0000:06:00.1");
    const sim::FunctionConfig shared = parse(R"({"shared": "a.wire", "bound_ns": 50000, "drop_every": 4,
        "corrupt_every": 5, "drop_every_in": 6, "corrupt_every_in": 7, "corrupt_byte": 20})");
    EXPECT_EQ(shared.wire, "shared");
    EXPECT_EQ(shared.wire_options.shared, "/tmp/a.wire");
    // Each number in the JSON above differs from the others, so a value stored in the wrong field
    // shows up as a mismatch.
    EXPECT_EQ(shared.wire_options.bound_ns, 50000u);
    EXPECT_EQ(shared.wire_options.drop_every, 4u);
    EXPECT_EQ(shared.wire_options.corrupt_every, 5u);
    EXPECT_EQ(shared.wire_options.drop_every_in, 6u);
    EXPECT_EQ(shared.wire_options.corrupt_every_in, 7u);
    EXPECT_EQ(shared.wire_options.corrupt_byte, 20u);
    const sim::FunctionConfig commands =
        parse(R"({"capture": true, "drop_command": 3, "delay_command": 6, "delay_command_ns": 2000})");
    EXPECT_EQ(commands.wire_options.drop_command, 3u);
    EXPECT_EQ(commands.wire_options.delay_command, 6u);
    EXPECT_EQ(commands.wire_options.delay_command_ns, 2000u);
    EXPECT_EQ(parse(R"({"peer": [{"role": "echo"}, {"role": "commands"}]})").wire, "peer");

    // Each entry pairs a wire with the start of its complaint, which begins with the path to the
    // offending key, including array positions such as `peer[0]` or `at_ms[1]`. The cable to
    // itself works because `base` places the function at 0000:06:00.0.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"plug": true, "cable": "0000:06:00.1"})", "wire: more than one far end"},
        {R"({"cable": "plug"})", "wire.cable: expected a location"},
        {R"({"cable": "0000:06:00.0"})", "wire.cable: a cable to itself"},
        {R"({"plug": true, "speed": 10})", "wire.speed: unknown key"},
        {R"({"shared": ""})", "wire.shared: expected a host path"},
        {R"({"drop_command": 0})", "wire.drop_command: expected an integer"},
        {R"({"delay_command": 3})", "wire: delay_command and delay_command_ns go together"},
        {R"({"bound_ns": 10})", "wire.bound_ns: expected an integer"},
        {R"({"peer": {"role": "oracle"}})", "wire.peer.role: unknown role \"oracle\""},
        {R"({"peer": [{"role": "echo", "answer_every": 0}]})", "wire.peer[0].answer_every: expected an integer from 1"},
        {R"({"peer": {"role": "bridge", "at_ms": [5, "soon"]}})", "wire.peer.at_ms[1]: expected an integer"},
        {R"({"peer": {"role": "echo", "speeds": [10, 123]}})", "wire.peer.speeds: 123 is no speed"},
        {R"({"peer": {"role": "ptp_master", "interval": 5}})", "wire.peer.interval: unknown key of role \"ptp_master\""},
        {R"({"peer": {"role": "echo", "mac": "02:00"}})", "wire.peer.mac: expected an address"},
        {R"({"peer": "echo"})", "wire.peer: expected an object or an array"},
    };
    for (const auto &[wire, message] : refused) {
        SCOPED_TRACE(wire);
        try {
            parse(wire);
            ADD_FAILURE() << "accepted";
        } catch (const sim::MachineError &error) {
            // Looks for a part of the text only, so the message may have words before and after
            // it, but the path must start at functions[0].
            EXPECT_NE(std::string(error.what()).find("functions[0]." + message), std::string::npos) << error.what();
        }
    }
}

TEST_F(WireEnds, EveryFunctionHasAnEndAndASharedFileThatCannotBeMadeRefusesTheMachine) {
    sim::load_machine(Machine(R"("plug")"));
    ASSERT_NE(sim::wire_at(kA), nullptr);
    ASSERT_NE(sim::wire_at(kB), nullptr);
    EXPECT_EQ(sim::wire_at(kA)->mode(), "plug");
    EXPECT_EQ(sim::wire_at(kB)->mode(), "capture");
    EXPECT_FALSE(sim::wire_at(kB)->connected());
    EXPECT_THROW(sim::load_machine(Machine(R"({"shared": "/nonexistent-folder/x.wire"})")), sim::MachineError);
}

// The frames leave at t0 and t0 + 1000 with a delay of 5000, so they are due at t0 + 5000 and t0 +
// 6000. Time moves only through advance_ns and the idle calls, which makes exact comparisons
// possible.
TEST_F(WireEnds, ACableWithADelayHoldsEachFrameUntilItsTimeInOrder) {
    sim::load_machine(Machine(R"({"cable": "0000:01:00.1", "delay_ns": 5000})", R"({"cable": "0000:01:00.0", "delay_ns": 5000})"));
    Arrivals b;
    b.Attach(kB);
    sim::Wire &a = *sim::wire_at(kA);
    const uint64_t t0 = sim::now_ns();
    a.send(WithFcs(sim::Frame(64, 1)));
    sim::advance_ns(1000);
    a.send(WithFcs(sim::Frame(64, 2)));
    EXPECT_TRUE(b.seen.empty()) << "nothing before its time";
    // Frames under way are counted at the end they are heading for, not at the sender.
    EXPECT_EQ(sim::wire_at(kB)->in_flight(), 2u);
    // The receiver finds nothing: time moves on to the first frame, then to the second.
    EXPECT_TRUE(sim::wire_at(kB)->idle());
    ASSERT_EQ(b.seen.size(), 1u);
    // The idle call moved the clock exactly to the due time: 4000 ns on from t0 + 1000, not by a
    // fixed step.
    EXPECT_EQ(b.seen[0].at, t0 + 5000);
    EXPECT_EQ(b.seen[0].frame, sim::Frame(64, 1));
    EXPECT_TRUE(sim::wire_at(kB)->idle());
    ASSERT_EQ(b.seen.size(), 2u);
    EXPECT_EQ(b.seen[1].at, t0 + 6000);
    EXPECT_FALSE(sim::wire_at(kB)->idle()) << "nothing more on its way: time stays";
    EXPECT_EQ(sim::now_ns(), t0 + 6000);
}

TEST_F(WireEnds, FaultsDropOrCorruptEveryNthFrameLeavingOrReachingAnEnd) {
    struct Case {
        const char *a_wire, *b_wire;
        std::vector<int> arrived, bad;
    };
    // In the last case both counters run over all frames reaching the end, dropped ones included:
    // frames 2, 4 and 6 are dropped, and of the corruption candidates 3 and 6 only 3 is left.
    // Counting survivors alone would have marked frame 5.
    const Case cases[] = {
        {R"({"cable": "0000:01:00.1", "drop_every": 3})", R"("capture")", {1, 2, 4, 5, 7}, {}},
        {R"({"cable": "0000:01:00.1", "corrupt_every": 2})", R"("capture")", {1, 2, 3, 4, 5, 6, 7}, {2, 4, 6}},
        {R"("0000:01:00.1")", R"({"capture": true, "drop_every_in": 2, "corrupt_every_in": 3})", {1, 3, 5, 7}, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a_wire + std::string(" / ") + c.b_wire);
        sim::load_machine(Machine(c.a_wire, c.b_wire));
        Arrivals b;
        b.Attach(kB);
        // Every byte of a frame is its number, so byte 0 still identifies it after byte 60 is
        // corrupted, and 80 bytes are long enough to have a byte 60. No delay is set, so the
        // arrivals are read without moving time.
        for (int i = 1; i <= 7; ++i) sim::wire_at(kA)->send(WithFcs(sim::Frame(80, static_cast<uint8_t>(i))));
        std::vector<int> arrived, bad;
        for (const Arrivals::Arrival &arrival : b.seen) {
            arrived.push_back(arrival.frame[0]);
            if (arrival.bad) {
                bad.push_back(arrival.frame[0]);
                EXPECT_EQ(arrival.frame[60], static_cast<uint8_t>(arrival.frame[0] ^ 0xFF)) << "byte 60 flipped";
            }
        }
        EXPECT_EQ(arrived, c.arrived);
        EXPECT_EQ(bad, c.bad);
    }
}

// The command faults act on the first command packet of their code leaving the end, not on other frames and not
// on a second packet of that code; a held-back command keeps the frames sent after it behind it.
TEST_F(WireEnds, TheFirstCommandPacketOfACodeIsDroppedOrHeldBack) {
    const sim::MacAddress to{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, from{0x02, 0, 0, 0, 0, 1};
    auto command = [&](uint32_t code, uint8_t mark) {
        sim::Frame frame = sim::command_packet(to, from, code);
        // The last byte tells apart two packets of the same code. It is set before WithFcs runs,
        // so the FCS covers it.
        frame.back() = mark;
        return frame;
    };
    struct Case {
        const char *a_wire;
        std::vector<uint8_t> arrived;  // the frames' last bytes, in arrival order
        uint64_t held_ns;              // when the held command and the frame behind it arrived, after the start
    };
    const Case cases[] = {
        {R"({"cable": "0000:01:00.1", "drop_command": 3})", {1, 4, 5}, 0},
        {R"({"cable": "0000:01:00.1", "delay_command": 3, "delay_command_ns": 5000})", {1, 3, 4, 5}, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.a_wire);
        sim::load_machine(Machine(c.a_wire));
        Arrivals b;
        b.Attach(kB);
        sim::Wire &a = *sim::wire_at(kA);
        const uint64_t t0 = sim::now_ns();
        a.send(WithFcs(command(4, 1)));  // another code goes
        a.send(WithFcs(command(3, 3)));  // the first stop command
        a.send(WithFcs(sim::Frame(80, 4)));
        a.send(WithFcs(command(3, 5)));  // the second goes
        // Each true answer means time moved on to a further arrival; the loop ends once nothing is
        // on its way. The drop case holds nothing back.
        while (sim::wire_at(kB)->idle()) {
        }
        std::vector<uint8_t> arrived;
        for (const Arrivals::Arrival &arrival : b.seen) arrived.push_back(arrival.frame.back());
        EXPECT_EQ(arrived, c.arrived);
        // EXPECT_EQ above does not stop the test, so the size is checked before indexing. The drop
        // case has held_ns 0 and no times to compare.
        if (c.held_ns != 0 && b.seen.size() == 4) {
            // The mark 1 frame left before the held command and is not delayed by it.
            EXPECT_EQ(b.seen[0].at, t0);
            EXPECT_EQ(b.seen[1].at, t0 + c.held_ns);
            EXPECT_EQ(b.seen[3].at, t0 + c.held_ns) << "behind the held command";
        }
    }
}

TEST_F(WireEnds, TheLinkIsUpWhenBothEndsAreUpAndShareASpeedAtTheHighest) {
    struct Case {
        const char *name;
        std::string a_wire;
        std::vector<unsigned> a_speeds;
        bool b_up;
        std::vector<unsigned> b_speeds;
        sim::WireLink expected;
    };
    const std::string cable = R"("0000:01:00.1")";
    // The expected link is the one seen from kA. The plug and peer cases give kB no speeds, yet
    // kA's link comes up, because there kA's far end is not kB.
    const Case cases[] = {
        {"cable, common 100 and 1000", cable, {10, 100, 1000}, true, {100, 1000, 10000}, {true, 1000}},
        {"cable, nothing in common", cable, {10, 100}, true, {1000}, {false, 0}},
        {"cable, far port off", cable, {1000}, false, {1000}, {false, 0}},
        {"plug: our own advertisement", R"("plug")", {100, 2500}, true, {}, {true, 2500}},
        {"nothing connected", R"("capture")", {1000}, true, {1000}, {false, 0}},
        {"peer of 10 and 100", R"({"peer": {"role": "echo", "speeds": [10, 100]}})", {100, 1000}, true, {}, {true, 100}},
        {"peer down", R"({"peer": {"role": "echo", "up": false}})", {1000}, true, {}, {false, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // kB is cabled to kA in every case, so only kA's wire decides whether the two ends are
        // really joined.
        sim::load_machine(Machine(c.a_wire, R"("0000:01:00.0")"));
        sim::wire_at(kA)->advertise(true, sim::wire_speed_mask(c.a_speeds));
        sim::wire_at(kB)->advertise(c.b_up, sim::wire_speed_mask(c.b_speeds));
        const sim::WireLink state = sim::wire_link(kA);
        EXPECT_EQ(state.up, c.expected.up);
        EXPECT_EQ(state.speed_mbps, c.expected.speed_mbps);
    }
    sim::load_machine(Machine(cable));
    sim::wire_at(kA)->advertise(false, sim::WIRE_ALL_SPEEDS);
    EXPECT_FALSE(sim::wire_link(kA).up) << "our own port off";
    // A mask keeps no order: the speeds go in as 100000, 10, 2500 and come back ascending.
    EXPECT_EQ(sim::wire_speeds(sim::wire_speed_mask({100000, 10, 2500})), (std::vector<unsigned>{10, 2500, 100000}));
}

// One frame is sent under each of three far ends, and its fill byte tells where it went: 1 back to
// kA through the plug, 2 to kB, 3 into the capture.
TEST_F(WireEnds, AFunctionsSwitchesChangeTheFarEndForAWhile) {
    sim::load_machine(Machine(R"("capture")"));
    Arrivals a, b;
    a.Attach(kA);
    b.Attach(kB);
    sim::Wire &wire = *sim::wire_at(kA);
    wire.set_mode("plug");
    wire.send(WithFcs(sim::Frame(64, 1)));
    // Besides a keyword, set_mode takes a location, which connects this end to that function.
    wire.set_mode(kB);
    wire.send(WithFcs(sim::Frame(64, 2)));
    wire.set_mode("");
    EXPECT_EQ(wire.mode(), "capture");
    wire.send(WithFcs(sim::Frame(64, 3)));
    // Exact counts matter here: they show that a frame sent under one far end did not also reach
    // another.
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].frame[0], 1);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(b.seen[0].frame[0], 2);
    // Only the third frame is captured, since the first two left while the far end was switched to
    // something else.
    ASSERT_EQ(sim::wire_captured(kA).size(), 1u);
    EXPECT_EQ(sim::wire_captured(kA)[0][0], 3);
}

}  // namespace

}  // namespace sim_wire_test
