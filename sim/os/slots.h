// PCI Express slots below bridges: slot registers in the bridge's PCI Express capability, the power
// controller that removes and brings back the functions of the secondary bus, the power indicator, and
// the slot log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class Platform;
class PciSystem;
struct PciFunction;

class Slots {
public:
    // Register offsets inside the PCI Express capability and bits of the slot registers.
    static constexpr unsigned CAPABILITIES = 0x02, LINK_STATUS = 0x12, SLOT_CAPABILITIES = 0x14,
                              SLOT_CONTROL = 0x18, SLOT_STATUS = 0x1A;
    static constexpr uint16_t SLOT_IMPLEMENTED = 1u << 8;          // capabilities register
    static constexpr uint16_t LINK_ACTIVE = 1u << 13;              // link status: data link layer active
    static constexpr uint16_t POWER_OFF = 1u << 10;                // slot control: power controller control
    static constexpr uint16_t INDICATOR_SHIFT = 8;                 // slot control bits 9:8
    static constexpr uint16_t PRESENCE_DETECT = 1u << 6;           // slot status
    static constexpr uint16_t LINK_CHANGED = 1u << 8;              // slot status: data link layer state changed
    static constexpr uint16_t SLOT_EVENTS = 0x011F;                // slot status bits that are events (write 1 to clear)
    // How long the functions take to come back after the power is switched on.
    static constexpr uint64_t POWER_UP_NS = 100'000'000;

    Slots(Platform &platform, PciSystem &pci);

    // The slot log of the bridge at `location` ("ssss:bb:dd.f"): one line per change, "<virtual ms> <event>".
    const std::vector<std::string> &log(const std::string &location) const;

private:
    struct Slot {
        PciFunction *bridge = nullptr;
        uint16_t control = 0;  // the control word as last seen
        uint64_t generation = 0;  // power switches so far: a power-up scheduled before a later switch is void
        std::vector<std::string> log;
    };

    void written(PciFunction &function, unsigned offset, unsigned size);
    void power(Slot &slot, bool on);
    void link(Slot &slot, bool up);
    void note(Slot &slot, const std::string &event);
    std::vector<PciFunction *> secondary(const Slot &slot) const;

    Platform &platform_;
    PciSystem &pci_;
    std::map<PciFunction *, Slot> slots_;
};

}  // namespace sim
