/*
 * Registers the MAC's clear-on-read statistics, then looks up where each direction's counters keep
 * their values. Counting a frame later goes straight through those pointers, with no search by
 * offset. The counting code does nothing until install() has run.
 */
#include "mac_counters.h"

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
// Each entry is the low half of a pair and its high half sits 4 bytes above, so 0x4088 also claims
// 0x408C. Neither offset may appear in SINGLE.
constexpr uint32_t PAIRS[] = {0x4088, 0x4090, 0x40C0, 0x40C8, 0x4128, 0x4130};

}  // namespace

void MacCounters::install(RegisterFile &regs) {
    regs_ = &regs;
    for (uint32_t offset : SINGLE) regs.add({.offset = offset, .name = "STAT", .clear_on_read = 0xFFFFFFFF});
    for (uint32_t offset : PAIRS) {
        regs.add({.offset = offset, .name = "STATL", .clear_on_read = 0xFFFFFFFF});
        regs.add({.offset = offset + 4, .name = "STATH", .clear_on_read = 0xFFFFFFFF});
    }
    // Must follow the loops above: a counter looked up before its register is added would come
    // back null and count nothing.
    sent_ = direction(regs, GPTC, GOTCL, TOTL, PTC64, BPTC, MPTC);
    received_ = direction(regs, GPRC, GORCL, TORL, PRC64, BPRC, MPRC);
}

MacCounters::Direction MacCounters::direction(RegisterFile &regs, uint32_t good, uint32_t octets, uint32_t total,
                                              uint32_t classes, uint32_t broadcast, uint32_t multicast) {
    Direction d;
    d.good = regs.stored_value(good);
    d.octets[0] = regs.stored_value(octets);
    d.octets[1] = regs.stored_value(octets + 4);
    d.total[0] = regs.stored_value(total);
    d.total[1] = regs.stored_value(total + 4);
    // The six length classes are consecutive registers: PRC64 at 0x405C runs up to 0x4070 for the
    // longest frames.
    for (uint32_t k = 0; k < 6; ++k) d.classes[k] = regs.stored_value(classes + 4 * k);
    d.broadcast = regs.stored_value(broadcast);
    d.multicast = regs.stored_value(multicast);
    return d;
}

}  // namespace sim
