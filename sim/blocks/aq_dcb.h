// The LLDP and DCB part of the 40 Gb admin-queue firmware, per port: the LLDP agent (running, stopped or shut
// down), the DCBX agent, MIB change events, the local MIB of each bridge type that the TLV commands edit, the
// MIB the link partner sent, and the traffic classes whose PFC frames are ignored. AdminQueueFirmware hands it
// the commands that neither the card nor the switch answers; sim/README.md ("m502") lists its keys and lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct AqDescriptor;

class AqDcb {
public:
    static constexpr uint16_t RC_EPERM = 1, RC_ENOENT = 2, RC_ENOMEM = 9, RC_EINVAL = 14, RC_ENOSPC = 16;
    static constexpr size_t MIB_CAPACITY = 512;  // bytes of one local MIB
    static constexpr size_t PORTS = 4, BRIDGE_TYPES = 4;

    struct Faults {
        bool lldp_disabled = false;  // the LLDP and DCBX commands answer EPERM
    };
    Faults faults;

    struct Port {
        bool agent_running = true;
        bool agent_shut_down = false;  // stopped with "shut down"
        bool dcbx_running = true;
        bool change_events = true;
        std::array<std::vector<uint8_t>, BRIDGE_TYPES> local_mib;  // by bridge type
        uint8_t ignored_pfc = 0;                                  // traffic classes whose PFC is ignored
        unsigned dcb_updates = 0;
    };

    explicit AqDcb(std::vector<std::string> &log) : log_(log) {}

    // Answers a command of `function` when it is an LLDP or DCB command; false when it is not.
    bool answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                bool &write_buffer);

    const Port &port(size_t p) const { return ports_.at(p); }
    // The MIB the link partner of port `p` sends on the nearest-bridge address (a chassis id of its MAC address
    // 02:00:5E:10:00:0p, a port id, a TTL of 120 s and the end TLV).
    static std::vector<uint8_t> partner_mib(size_t p);

private:
    std::vector<std::string> &log_;
    std::array<Port, PORTS> ports_{};
};

}  // namespace sim
