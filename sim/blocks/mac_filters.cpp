/*
 * Builds the receive-filter registers of a gigabit MAC as plain storage: written values are kept,
 * but no frame is filtered here. Two registers have side effects: LEDCTL writes feed the LED log,
 * and device control writes reach ctrl_written(), which mirrors master disable into the status
 * register.
 */
#include "mac_filters.h"

#include <cstdio>
#include <utility>

#include "device.h"

namespace sim {

namespace {

// Entries are 32-bit registers 4 bytes apart, so MTA[3] sits at 0x520C.
void add_table(RegisterFile &regs, uint32_t base, unsigned entries, const char *name) {
    for (unsigned i = 0; i < entries; ++i)
        regs.add({.offset = base + 4 * i, .name = std::string(name) + "[" + std::to_string(i) + "]", .writable = 0xFFFFFFFF});
}

}  // namespace

void MacFilters::add_to(RegisterFile &regs, std::vector<std::string> &log) {
    for (unsigned i = 0; i < config_.receive_addresses; ++i) {
        regs.add({.offset = receive_address_low(i), .name = "RAL" + std::to_string(i), .writable = 0xFFFFFFFF});
        regs.add({.offset = receive_address_high(i), .name = "RAH" + std::to_string(i), .writable = 0xFFFFFFFF});
    }
    for (auto [offset, name] : {std::pair{RCTL, "RCTL"}, std::pair{MRQC, "MRQC"}, std::pair{VT_CTL, "VT_CTL"}})
        regs.add({.offset = offset, .name = name, .writable = 0xFFFFFFFF});
    add_table(regs, MTA, MTA_ENTRIES, "MTA");
    add_table(regs, VFTA, VFTA_ENTRIES, "VFTA");
    add_table(regs, UTA, UTA_ENTRIES, "UTA");
    regs.add({.offset = LEDCTL, .name = "LEDCTL", .reset = config_.ledctl_reset, .writable = 0xFFFFFFFF,
              .on_write = [this, &log](RegisterFile &, uint32_t before, uint32_t after) {
                  // One write can change several LEDs, so the count from before it marks where the
                  // new entries begin.
                  const size_t known = leds_.changes().size();
                  leds_.write(before, after);
                  for (size_t i = known; i < leds_.changes().size(); ++i)
                      log.push_back("led " + std::to_string(leds_.changes()[i].led) + " " + leds_.changes()[i].state);
              }});
}

void MacFilters::ctrl_written(RegisterFile &regs, uint32_t status, uint32_t before, uint32_t after,
                              std::vector<std::string> &log) const {
    // Only a flip of the bit is logged, while the status bit below is set or cleared again on each
    // call.
    if ((before ^ after) & CTRL_MASTER_DISABLE)
        log.push_back((after & CTRL_MASTER_DISABLE) ? "master disable" : "master enable");
    if ((after & CTRL_MASTER_DISABLE) && !config_.master_pending) regs.clear_bits(status, STATUS_MASTER_ENABLED);
    else regs.set_bits(status, STATUS_MASTER_ENABLED);
}

}  // namespace sim
