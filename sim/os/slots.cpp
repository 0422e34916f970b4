/*
 * Gives bridges with a configured slot their PCI Express slot registers and acts on what software
 * writes to them. The constructor fills the registers, hides the functions behind empty slots and
 * hooks into configuration writes when at least one slot exists. From then on a write reaches
 * written(), which compares the control word with the last one seen and calls power() when the
 * power bit changed. Switching off hides the functions behind the bridge at once, while switching
 * on brings them back through a callback on the platform's clock.
 */
#include "slots.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#include "pcibus.h"
#include "platform.h"

namespace sim {

namespace {
// Indexed by the two-bit power indicator field, so the order is the register encoding: a field
// value of 2 is logged as "blink".
const char *const INDICATOR_STATES[] = {"reserved", "on", "blink", "off"};
}  // namespace

Slots::Slots(Platform &platform, PciSystem &pci) : platform_(platform), pci_(pci) {
    const unsigned cap = CapabilityLayout::PCI_EXPRESS;
    for (PciFunction &function : pci.functions()) {
        const SlotConfig &config = function.config->slot;
        if (!config.present) continue;
        ConfigSpace &space = function.space;
        space.poke(cap + CAPABILITIES, 2, space.read(cap + CAPABILITIES, 2) | SLOT_IMPLEMENTED);
        // The slot number starts at bit 19, so slot 3 contributes 0x180000, clear of the
        // capability bits set below.
        uint32_t capabilities = config.number << 19;
        if (config.power_controller) capabilities |= 1u << 1;
        if (config.power_indicator) capabilities |= 1u << 4;
        if (config.hot_plug_capable) capabilities |= 1u << 5 | 1u << 6;  // surprise-capable and hot-plug capable
        space.poke(cap + SLOT_CAPABILITIES, 4, capabilities);
        // Power on, power indicator on, presence-detect and hot-plug interrupts enabled.
        uint16_t control = static_cast<uint16_t>(1u << INDICATOR_SHIFT | 1u << 3 | 1u << 5);
        // The value is 0x0128. POWER_OFF is clear in it, which means the slot starts powered.
        space.poke(cap + SLOT_CONTROL, 2, control);
        uint16_t writable = 0x1FFF;
        // Leaves 0x1BFF as the mask, so the power bit keeps its value and written() sees no change
        // to act on.
        if (config.power_control_stuck) writable &= static_cast<uint16_t>(~POWER_OFF);
        space.set_writable(cap + SLOT_CONTROL, 2, writable);
        space.poke(cap + SLOT_STATUS, 2, config.card_present ? PRESENCE_DETECT : 0);
        space.set_write_1_to_clear(cap + SLOT_STATUS, 2, SLOT_EVENTS);
        space.poke(cap + LINK_STATUS, 2, (space.read(cap + LINK_STATUS, 2) & ~LINK_ACTIVE) | (config.card_present ? LINK_ACTIVE : 0));
        // power() keeps a pointer to this entry in its callback; a std::map leaves entries in
        // place when others are added.
        Slot &slot = slots_[&function];
        slot.bridge = &function;
        slot.control = control;
        // secondary() reads slot.bridge, so the bridge has to be stored before this point.
        if (!config.card_present) {
            for (PciFunction *card : secondary(slot)) card->space.set_present(false);
        }
    }
    if (!slots_.empty()) {
        pci.rebuild_ranges();
        pci.after_config_write = [this](PciFunction &function, unsigned offset, unsigned size) {
            written(function, offset, size);
        };
    }
}

const std::vector<std::string> &Slots::log(const std::string &location) const {
    for (const auto &[function, slot] : slots_) {
        if (function->location() == location) return slot.log;
    }
    throw std::out_of_range("no slot below " + location);
}

// Every function behind the slot: on its secondary bus and on the buses of the bridges found there.
std::vector<PciFunction *> Slots::secondary(const Slot &slot) const {
    // Breadth-first walk in which `buses` grows while it is being read, hence the index instead of
    // an iterator. With bus 1 behind the slot and a bridge there leading to bus 2, the list
    // becomes {1, 2} and the second pass collects bus 2.
    std::vector<PciFunction *> found;
    const FunctionConfig &bridge = *slot.bridge->config;
    std::vector<int> buses = {bridge.secondary_bus};
    for (size_t next = 0; next < buses.size(); ++next) {
        for (PciFunction &function : pci_.functions()) {
            const FunctionConfig &config = *function.config;
            if (config.segment != bridge.segment || config.bus != buses[next]) continue;
            found.push_back(&function);
            bool known = false;
            for (int bus : buses) known = known || bus == config.secondary_bus;
            // A negative secondary bus means nothing lies behind the function. Skipping known
            // buses keeps functions from being collected twice and the walk from running forever.
            if (config.secondary_bus >= 0 && !known) buses.push_back(config.secondary_bus);
        }
    }
    return found;
}

void Slots::note(Slot &slot, const std::string &event) {
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 " ", platform_.clock.now_ns() / 1'000'000);
    slot.log.push_back(line + event);
}

void Slots::link(Slot &slot, bool up) {
    ConfigSpace &space = slot.bridge->space;
    const unsigned cap = CapabilityLayout::PCI_EXPRESS;
    uint16_t status = static_cast<uint16_t>(space.read(cap + LINK_STATUS, 2));
    space.poke(cap + LINK_STATUS, 2, up ? status | LINK_ACTIVE : status & ~LINK_ACTIVE);
    space.poke(cap + SLOT_STATUS, 2, space.read(cap + SLOT_STATUS, 2) | LINK_CHANGED);
}

void Slots::power(Slot &slot, bool on) {
    // Every switch, on or off, takes a new number. For on, off, on the numbers are 1, 2, 3, so the
    // first callback finds 3 and gives up, and only the last one restores the functions.
    const uint64_t generation = ++slot.generation;
    note(slot, on ? "power on" : "power off");
    if (!on) {
        for (PciFunction *card : secondary(slot)) card->space.set_present(false);
        pci_.rebuild_ranges();
        if (slot.bridge->config->slot.card_present) link(slot, false);
        return;
    }
    // An empty slot has nothing to bring back, so its power-up leaves only the log line.
    if (!slot.bridge->config->slot.card_present) return;
    Slot *target = &slot;
    platform_.clock.schedule_in(POWER_UP_NS, [this, target, generation] {
        if (target->generation != generation) return;  // switched again meanwhile
        for (PciFunction *card : secondary(*target)) {
            card->space.set_present(true);
            pci_.reset_function(*card);
        }
        link(*target, true);
    });
}

void Slots::written(PciFunction &function, unsigned offset, unsigned size) {
    auto found = slots_.find(&function);
    const unsigned control_at = CapabilityLayout::PCI_EXPRESS + SLOT_CONTROL;
    // Goes on only if the write overlaps the two control bytes: one byte at control_at + 1 counts,
    // a write starting at the slot status register does not.
    if (found == slots_.end() || offset >= control_at + 2 || offset + size <= control_at) return;
    Slot &slot = found->second;
    // Reads the register back instead of using the written data, so partial writes and read-only
    // bits are already accounted for.
    const uint16_t control = static_cast<uint16_t>(function.space.read(control_at, 2));
    const uint16_t before = slot.control;
    slot.control = control;
    const unsigned indicator = (control >> INDICATOR_SHIFT) & 3, old_indicator = (before >> INDICATOR_SHIFT) & 3;
    if (indicator != old_indicator) note(slot, std::string("power indicator ") + INDICATOR_STATES[indicator]);
    // The XOR picks out a change of the bit, so rewriting the same value does nothing. The bit
    // means off, hence the test for zero.
    if ((control ^ before) & POWER_OFF) power(slot, (control & POWER_OFF) == 0);
}

}  // namespace sim
