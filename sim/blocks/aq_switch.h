// The switch and port-configuration part of the 40 Gb admin-queue firmware: the switch elements of each
// function (MAC, PF and VSI with their seids), the VSI properties, MAC/VLAN filters per VSI, receive-control
// register access through commands, and the alternate RAM (64 dwords per function, kept over a core reset).
// AdminQueueFirmware hands it the commands it does not answer itself; sim/README.md ("m502") lists its keys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>


namespace sim {

struct AqDescriptor;

class AqSwitch {
public:
    static constexpr uint16_t RC_EAGAIN = 8, RC_ENOSPC = 16, RC_EINVAL = 14, RC_ENOENT = 2;
    static constexpr uint32_t ALT_RAM_DWORDS = 64 * 16;
    static constexpr uint16_t MAC_SEID = 2, PF_SEID = 16, VSI_SEID = 512;  // + port / function
    static constexpr size_t MACVLAN_CAPACITY = 8;                         // filters per VSI

    struct Faults {
        int64_t rx_ctl_eagain = 0;  // receive-control commands answer EAGAIN this many times
        bool switch_full = false;   // every MAC/VLAN add answers ENOSPC per element
        bool reset_needed = false;  // write-done reports that the firmware wants a reset
    };
    Faults faults;

    // Register access of the receive-control commands, by function.
    std::function<uint32_t(int function, uint32_t offset)> read_register;
    std::function<void(int function, uint32_t offset, uint32_t value)> write_register;

    explicit AqSwitch(std::vector<std::string> &log) : log_(log) {}

    // Answers a command of `function` when it is one of the switch's; false when it is not.
    bool answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                bool &write_buffer);

    uint32_t alt_ram(uint32_t index) const { return index < alt_ram_.size() ? alt_ram_[index] : 0; }
    // Seids that commands named but the switch does not hold ("unknown seid" lines of the log checker).
    const std::vector<std::string> &problems() const { return problems_; }

private:
    struct Vsi {
        std::array<uint8_t, 128> info{};
        std::vector<std::array<uint8_t, 8>> macvlans;  // address and VLAN
    };
    Vsi *vsi(uint16_t seid, const std::string &queue, uint16_t opcode);

    std::vector<std::string> &log_;
    std::map<uint16_t, Vsi> vsis_;
    std::array<uint32_t, ALT_RAM_DWORDS> alt_ram_{};
    std::vector<std::string> problems_;
};

}  // namespace sim
