// The switch and port-configuration part of the 40 Gb admin-queue firmware: the switch elements (each
// function's MAC, PF and VSI, and the VSIs, VEBs and port virtualizers drivers add) with their seids, the VSI
// properties, MAC/VLAN and VLAN filters and promiscuous flags per VSI, control-packet, cloud and mirror filters,
// the transmit scheduler's records, RSS keys and tables, UDP tunnel ports, receive-control register access
// through commands, and the alternate RAM (64 dwords per function, kept over a core reset).
// AdminQueueFirmware hands it the commands it does not answer itself; sim/README.md ("m502") lists its keys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>


namespace sim {

struct AqDescriptor;

class AqSwitch {
public:
    static constexpr uint16_t RC_EAGAIN = 8, RC_ENOSPC = 16, RC_EINVAL = 14, RC_ENOENT = 2, RC_EPERM = 1,
                              RC_EBUSY = 12, RC_EEXIST = 13;
    static constexpr uint32_t ALT_RAM_DWORDS = 64 * 16;
    static constexpr uint16_t MAC_SEID = 2, PF_SEID = 16, VSI_SEID = 512;  // + port / function / VSI number
    static constexpr uint16_t VEB_SEID = 288, PV_SEID = 320;               // + VEB / port-virtualizer number
    static constexpr uint8_t ELEMENT_MAC = 1, ELEMENT_PF = 2, ELEMENT_VEB = 17, ELEMENT_PV = 18, ELEMENT_VSI = 19;
    static constexpr unsigned FUNCTIONS = 16;
    // What each table holds: VSIs of the card (the functions' own among them), VEBs, port virtualizers,
    // MAC/VLAN and VLAN filters a VSI, cloud filters, control filters with and without a MAC, mirror rules and
    // UDP tunnel ports of the card.
    static constexpr size_t VSI_CAPACITY = 384, VEB_CAPACITY = 16, PV_CAPACITY = 16, MACVLAN_CAPACITY = 256,
                            VLAN_CAPACITY = 16, CLOUD_CAPACITY = 32, CONTROL_CAPACITY = 16, MIRROR_CAPACITY = 8,
                            UDP_TUNNEL_CAPACITY = 16;
    static constexpr size_t RSS_KEY_BYTES = 52, RSS_VSI_LUT_BYTES = 64, RSS_PF_LUT_BYTES = 512;
    static constexpr uint8_t ELEMENT_FAILED = 0xFF;  // a per-element result: not done
    static constexpr uint8_t MACVLAN_TO_QUEUE = 0x8;  // a MAC/VLAN filter's flag: its frames go to its queue

    struct Faults {
        int64_t rx_ctl_eagain = 0;  // receive-control commands answer EAGAIN this many times
        bool switch_full = false;   // every table answers as full (per element where commands carry elements)
        bool reset_needed = false;  // write-done reports that the firmware wants a reset
        bool altram_pending = false;  // the device capabilities report an alternate-RAM configuration still open
        bool altram_closed = false;   // ... until a write-done closes it
    };
    Faults faults;

    // Register access of the receive-control commands, by function.
    std::function<uint32_t(int function, uint32_t offset)> read_register;
    std::function<void(int function, uint32_t offset, uint32_t value)> write_register;
    // The firmware's API version (major, minor): from 1.5 on the promiscuous command knows the receive-only bit.
    std::function<std::pair<uint16_t, uint16_t>()> api_version;

    // An element of the switch.
    struct Element {
        uint8_t type = 0;
        uint16_t seid = 0, uplink = 0, downlink = 0;
        int owner = -1;  // the function that added it or whose element it is (-1: a port's MAC)
        uint8_t connection_type = 0, enabled_tc = 0;
        uint16_t flags = 0, number = 0;  // the command's flags; the VSI, VEB or port-virtualizer number
        bool own = false;                // a function's own element: never deleted
    };
    // What a VSI holds beside its element.
    struct Vsi {
        std::array<uint8_t, 128> info{};
        std::vector<std::array<uint8_t, 8>> macvlans;  // address and VLAN
        std::map<std::array<uint8_t, 6>, uint16_t> macvlan_queues;  // the queue number each address's filter names
        // Filters with the to-queue flag (0x8): address and VLAN -> the queue of the VSI that receives their frames.
        std::map<std::array<uint8_t, 8>, uint16_t> macvlan_to_queue;
        std::vector<uint16_t> vlans;                   // VLAN ids (12 bits)
        uint16_t promiscuous = 0;                      // flags of the last promiscuous commands
        std::map<uint16_t, uint16_t> vlan_promiscuous; // VLAN id -> unicast/multicast flags
        std::array<uint8_t, RSS_KEY_BYTES> rss_key{};
        std::array<uint8_t, RSS_VSI_LUT_BYTES> rss_lut{};
    };
    struct CloudFilter {
        uint16_t seid;
        std::array<uint8_t, 40> match;  // the element's bytes 0-39: addresses, VLAN, IP, flags, tenant id
        uint16_t queue;
    };
    struct ControlFilter {
        std::array<uint8_t, 6> mac;  // zero when the filter ignores the MAC
        uint16_t ethertype, flags, seid, queue;
    };
    struct MirrorRule {
        uint16_t id, switch_seid, type, destination;
        std::vector<uint16_t> entries;
    };
    // The transmit scheduler's record of an element, as its configure commands left it.
    struct Scheduler {
        uint8_t limited_tcs = 0;                // traffic classes with a credit limit (0x0406, 0x0416)
        std::array<uint16_t, 8> limits{};       // their credits
        std::array<uint16_t, 2> bw_max{};
        uint8_t shared_tcs = 0;                 // traffic classes with a share (0x0407, 0x0413/0x0414, 0x0417)
        std::array<uint8_t, 8> shares{};
        std::array<uint16_t, 8> qs_handles{};   // the firmware's queue-set handles of a VSI's classes
        uint8_t strict_tcs = 0, absolute = 0;
        bool ets_enabled = false;
        uint16_t bw_limit = 0;                  // 0x0400, 0x0410
        uint8_t max_bw = 0;
    };
    struct UdpTunnel {
        uint16_t port;
        uint8_t protocol;
    };

    explicit AqSwitch(std::vector<std::string> &log);

    // Answers a command of `function` when it is one of the switch's; false when it is not.
    bool answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                bool &write_buffer);

    // A PF reset of `function`: the elements it added (bridges, VSIs, port virtualizers) are gone, with their
    // filters, schedulers and mirror rules; its own PF and VSI stay as they are.
    void reset_function(int function);

    uint32_t alt_ram(uint32_t index) const { return index < alt_ram_.size() ? alt_ram_[index] : 0; }
    // Seids that commands named but the switch does not hold ("unknown seid" lines of the log checker).
    const std::vector<std::string> &problems() const { return problems_; }
    void clear_problems() { problems_.clear(); }

    // The tables as they stand, for tests.
    const std::map<uint16_t, Element> &elements() const { return elements_; }
    const Vsi *find_vsi(uint16_t seid) const;
    const std::vector<CloudFilter> &cloud_filters() const { return cloud_; }
    const std::vector<ControlFilter> &control_filters() const { return control_; }
    const std::vector<MirrorRule> &mirror_rules() const { return mirrors_; }
    const Scheduler *scheduler(uint16_t seid) const;
    const std::map<uint8_t, UdpTunnel> &udp_tunnels() const { return tunnels_; }
    const std::array<uint8_t, RSS_PF_LUT_BYTES> &pf_rss_lut(int function) const { return pf_luts_[function & 15]; }
    // The PF table as the function's lookup-table registers hold it (the second generation's firmware keeps it there).
    std::array<uint8_t, RSS_PF_LUT_BYTES> &pf_rss_lut(int function) { return pf_luts_[function & 15]; }

private:
    // The element of `seid` (the valid bit ignored) when it has one of `types` (0: any); an unknown seid is a
    // problem line and answers ENOENT, another type EINVAL (`retval` set, null returned).
    Element *element(uint16_t seid, const std::string &queue, uint16_t opcode, uint16_t &retval,
                     std::initializer_list<uint8_t> types = {});
    Vsi *vsi(uint16_t seid, const std::string &queue, uint16_t opcode, uint16_t &retval);
    std::vector<const Element *> view(int function) const;  // the elements a function's switch configuration lists
    size_t count(uint8_t type) const;
    uint16_t free_number(uint8_t type, uint16_t first, size_t capacity) const;
    bool delete_element(uint16_t seid, uint16_t &retval);

    bool answer_elements(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                         bool &write_buffer);
    bool answer_filters(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                        bool &write_buffer);
    bool answer_scheduler(const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                          bool &write_buffer);
    bool answer_rss(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                    bool &write_buffer);

    std::vector<std::string> &log_;
    std::map<uint16_t, Element> elements_;
    std::map<uint16_t, Vsi> vsis_;
    std::map<uint16_t, Scheduler> schedulers_;
    std::vector<CloudFilter> cloud_;
    std::vector<ControlFilter> control_;
    std::vector<MirrorRule> mirrors_;
    uint16_t next_mirror_id_ = 1;
    std::map<uint8_t, UdpTunnel> tunnels_;
    std::array<std::array<uint8_t, RSS_PF_LUT_BYTES>, FUNCTIONS> pf_luts_{};
    std::array<uint32_t, ALT_RAM_DWORDS> alt_ram_{};
    std::vector<std::string> problems_;
};

}  // namespace sim
