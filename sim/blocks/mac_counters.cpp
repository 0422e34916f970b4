#include "mac_counters.h"

#include <bit>

#include "device.h"

namespace sim {

namespace {

// The 32-bit counters of the read list, and the low registers of its 64-bit pairs.
constexpr uint32_t SINGLE[] = {0x4008, 0x400C, 0x4010, 0x4014, 0x4018, 0x401C, 0x4020, 0x4028, 0x402C, 0x4030,
                               0x4034, 0x4038, 0x403C, 0x4040, 0x4044, 0x4048, 0x404C, 0x4050, 0x4054, 0x4058,
                               0x405C, 0x4060, 0x4064, 0x4068, 0x406C, 0x4070, 0x4074, 0x4078, 0x407C, 0x4080,
                               0x40A0, 0x40A4, 0x40A8, 0x40AC, 0x40B0, 0x40B4, 0x40B8, 0x40BC, 0x40D8, 0x40DC,
                               0x40E0, 0x40E4, 0x40E8, 0x40EC, 0x40F0, 0x40F4, 0x40F8, 0x40FC, 0x4104, 0x4108,
                               0x410C, 0x4110, 0x4118, 0x411C, 0x4124, 0x4138};
constexpr uint32_t PAIRS[] = {0x4088, 0x4090, 0x40C0, 0x40C8, 0x4128, 0x4130};

// The length class of a frame: 64, 65-127, 128-255, 256-511, 512-1023, 1024-1522 bytes; -1 for none.
int length_class(size_t length) {
    if (length < 64 || length > 1522) return -1;
    if (length == 64) return 0;
    if (length >= 1024) return 5;
    // 65-1023: the class by the length's highest bit (bit 6 for 65-127, class 1).
    return std::bit_width(length) - 6;
}

}  // namespace

void MacCounters::install(RegisterFile &regs) {
    regs_ = &regs;
    for (uint32_t offset : SINGLE) regs.add({.offset = offset, .name = "STAT", .clear_on_read = 0xFFFFFFFF});
    for (uint32_t offset : PAIRS) {
        regs.add({.offset = offset, .name = "STATL", .clear_on_read = 0xFFFFFFFF});
        regs.add({.offset = offset + 4, .name = "STATH", .clear_on_read = 0xFFFFFFFF});
    }
    for (uint32_t dword = 0; dword < kDwords; ++dword) values_[dword] = regs.stored_value(kFirst + 4 * dword);
}

void MacCounters::count(const uint8_t *frame, size_t length, uint32_t good, uint32_t octets, uint32_t total,
                        uint32_t classes, uint32_t broadcast, uint32_t multicast, bool multicast_has_broadcast) {
    if (regs_ == nullptr) return;
    increment(counter(good), 1);
    count_octets(octets, length);
    count_octets(total, length);
    if (const int cls = length_class(length); cls >= 0) increment(counter(classes + 4 * static_cast<uint32_t>(cls)), 1);
    if (frame != nullptr && (frame[0] & 1)) {
        bool all_ones = true;
        for (int i = 0; i < 6; ++i) all_ones = all_ones && frame[i] == 0xFF;
        increment(counter(all_ones ? broadcast : multicast), 1);
        if (all_ones && multicast_has_broadcast) increment(counter(multicast), 1);
    }
}

void MacCounters::frame_sent(const uint8_t *frame, size_t length) {
    count(frame, length, GPTC, GOTCL, TOTL, PTC64, BPTC, MPTC, false);
}

void MacCounters::frame_received(const uint8_t *frame, size_t length) {
    count(frame, length, GPRC, GORCL, TORL, PRC64, BPRC, MPRC, layout_.multicast_has_broadcast);
}

}  // namespace sim
