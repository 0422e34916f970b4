// A program on the simulated platform that works one end of a wire shared with a second process (the machine of
// VEK_SIM_MACHINE gives function 0000:01:00.0 a "shared" wire). Started twice by the tests, once for each end:
//
//   sim_wire_helper send COUNT GAP_NS [SPEEDS]   sends COUNT numbered frames GAP_NS of virtual time apart, each
//                                                carrying its number and the virtual time it left, then runs on
//                                                for 50 virtual ms
//   sim_wire_helper receive COUNT LIMIT_MS [STEP_NS]
//                                                polls (STEP_NS of virtual time per empty poll, default 10000)
//                                                until COUNT frames came or LIMIT_MS of virtual time passed
//   sim_wire_helper link SPEEDS                  advertises the speeds (comma-separated Mb/s, "none" for none)
//                                                and prints the link once the other end has joined
//
// It prints "joined <end>" first, then one line per frame received: "frame <number> sent <ns> seen <ns> bad <0|1>",
// "clock <real ns> <virtual ns>" every 50 virtual µs, and at the end "lead <ns>" (the largest lead over
// the other end it saw) and "done".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform.h"
#include "simapi.h"
#include "wire.h"
#include "wire_shared.h"

namespace {

constexpr char kLocation[] = "0000:01:00.0";

uint64_t real_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// Samples of the clock: every 50 virtual µs as time passes (also in the middle of a long move), against real time.
void sample_clock(sim::Clock &clock) {
    clock.schedule_in(50'000, [&clock] {
        std::printf("clock %" PRIu64 " %" PRIu64 "\n", real_ns(), clock.now_ns());
        sample_clock(clock);
    });
}

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint32_t speeds_of(const char *text) {
    if (std::strcmp(text, "none") == 0) return 0;
    std::vector<unsigned> speeds;
    for (const char *p = text; *p != '\0';) {
        speeds.push_back(static_cast<unsigned>(std::strtoul(p, const_cast<char **>(&p), 10)));
        if (*p == ',') ++p;
    }
    return sim::wire_speed_mask(speeds);
}

// Moves virtual time on by one poll: to the next thing the wire expects, or by `step`.
void poll(sim::Wire &wire, uint64_t step) {
    if (!wire.idle()) sim::advance_ns(step);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sim_wire_helper send|receive|link ...\n");
        return 2;
    }
    sim::platform();  // the machine of VEK_SIM_MACHINE, with its wire ends
    sim::Wire *wire = sim::wire_at(kLocation);
    if (wire == nullptr || wire->shared() == nullptr) {
        std::fprintf(stderr, "sim_wire_helper: %s has no shared wire\n", kLocation);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("joined %d\n", wire->shared()->end());
    sample_clock(sim::platform().clock);
    const std::string what = argv[1];
    uint64_t received = 0;
    wire->attach([&received](sim::Frame frame, bool bad_fcs) {
        if (frame.size() < 40) return;
        ++received;
        std::printf("frame %" PRIu64 " sent %" PRIu64 " seen %" PRIu64 " bad %d\n", get64(frame.data() + 14),
                    get64(frame.data() + 22), sim::now_ns(), bad_fcs ? 1 : 0);
    });
    if (what == "send" && argc >= 4) {
        const uint64_t count = std::strtoull(argv[2], nullptr, 10), gap = std::strtoull(argv[3], nullptr, 10);
        if (argc >= 5) wire->advertise(true, speeds_of(argv[4]));
        // Wait (in virtual time) for the other end, then send.
        while (!wire->shared()->far_joined()) poll(*wire, 10'000);
        for (uint64_t i = 0; i < count; ++i) {
            sim::Frame frame(64, 0);
            std::memset(frame.data(), 0xFF, 6);
            frame[12] = 0x88;
            frame[13] = 0xB5;
            put64(frame.data() + 14, i);
            put64(frame.data() + 22, sim::now_ns());
            sim::append_fcs(frame);
            wire->send(frame);
            for (uint64_t left = gap; left > 0;) {
                const uint64_t step = std::min<uint64_t>(left, 20'000);
                sim::advance_ns(step);
                left -= step;
            }
        }
        const uint64_t end = sim::now_ns() + 50'000'000;
        while (sim::now_ns() < end) poll(*wire, 20'000);
    } else if (what == "receive" && argc >= 4) {
        const uint64_t count = std::strtoull(argv[2], nullptr, 10);
        const uint64_t limit = sim::now_ns() + std::strtoull(argv[3], nullptr, 10) * 1'000'000;
        const uint64_t step = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 10'000;
        while (received < count && sim::now_ns() < limit) poll(*wire, step);
    } else if (what == "link") {
        wire->advertise(true, speeds_of(argv[2]));
        const uint64_t limit = sim::now_ns() + 100'000'000;
        while (!wire->shared()->far_joined() && sim::now_ns() < limit) poll(*wire, 10'000);
        // Both ends have advertised once both have joined and published; give the other a moment to.
        const uint64_t settle = sim::now_ns() + 2'000'000;
        while (sim::now_ns() < settle) poll(*wire, 10'000);
        const sim::WireLink state = wire->link();
        std::printf("link %s %u\n", state.up ? "up" : "down", state.speed_mbps);
        const uint64_t end = sim::now_ns() + 5'000'000;
        while (sim::now_ns() < end) poll(*wire, 10'000);
    } else {
        std::fprintf(stderr, "sim_wire_helper: unknown command %s\n", argv[1]);
        return 2;
    }
    std::printf("lead %" PRIu64 "\n", wire->shared()->largest_lead_ns());
    std::printf("done\n");
    sim::load_default_machine();  // leaves the wire
    return 0;
}
