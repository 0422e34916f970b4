/*
 * Simulates the switch, filter, transmit scheduler and RSS admin commands of the card. `answer`
 * offers a command to four handlers in turn and deals with register access and the alternate RAM
 * itself; the first that knows the opcode ends the search. Elements form a graph keyed by seid in
 * `elements_`, and VSI details, scheduler settings, filters and mirror rules sit in separate
 * containers that refer back to those seids. Handlers therefore resolve a seid through `element`
 * before touching the rest, and removing an element also drops what hangs on its seid. Refusals go
 * into `desc.retval` and count as answered.
 */
#include "aq_switch.h"

#include "admin_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

enum : uint16_t {
    GET_SWITCH_CONFIG = 0x0200,
    RX_CTL_READ = 0x0206,
    RX_CTL_WRITE = 0x0207,
    ADD_VSI = 0x0210,
    UPDATE_VSI = 0x0211,
    GET_VSI = 0x0212,
    ADD_PV = 0x0220,
    ADD_VEB = 0x0230,
    GET_VEB = 0x0232,
    DELETE_ELEMENT = 0x0243,
    ADD_MACVLAN = 0x0250,
    REMOVE_MACVLAN = 0x0251,
    ADD_VLAN = 0x0252,
    REMOVE_VLAN = 0x0253,
    SET_PROMISCUOUS = 0x0254,
    ADD_CONTROL_FILTER = 0x025A,
    REMOVE_CONTROL_FILTER = 0x025B,
    ADD_CLOUD = 0x025C,
    REMOVE_CLOUD = 0x025D,
    ADD_MIRROR = 0x0260,
    DELETE_MIRROR = 0x0261,
    VSI_BW_LIMIT = 0x0400,
    VSI_ETS_SLA = 0x0406,
    VSI_TC_BW = 0x0407,
    QUERY_VSI_BW = 0x0408,
    QUERY_VSI_ETS_SLA = 0x040A,
    COMP_BW_LIMIT = 0x0410,
    COMP_ETS_ENABLE = 0x0413,
    COMP_ETS_MODIFY = 0x0414,
    COMP_ETS_DISABLE = 0x0415,
    COMP_ETS_BW_LIMIT = 0x0416,
    COMP_BW_CONFIG = 0x0417,
    QUERY_COMP_ETS = 0x0418,
    QUERY_PORT_ETS = 0x0419,
    QUERY_COMP_BW = 0x041A,
    ADD_UDP_TUNNEL = 0x0B00,
    DEL_UDP_TUNNEL = 0x0B01,
    SET_RSS_KEY = 0x0B02,
    SET_RSS_LUT = 0x0B03,
    GET_RSS_KEY = 0x0B04,
    GET_RSS_LUT = 0x0B05,
    ALT_WRITE = 0x0900,
    ALT_READ = 0x0902,
    ALT_WRITE_INDIRECT = 0x0901,
    ALT_READ_INDIRECT = 0x0903,
    ALT_WRITE_DONE = 0x0904,
};
// Bit 15 marks a word as valid. `element` strips it from seids, while the promiscuous command's
// VLAN word and the RSS commands' VSI number use it to say that the field is filled in.
constexpr uint16_t SEID_VALID = 0x8000, SEID_MASK = 0x3FF, VLAN_MASK = 0xFFF;
constexpr uint16_t VEB_FLOATING = 0x1, VEB_NO_STATS = 0x10;
constexpr uint16_t PROMISC_KNOWN = 0x1F, PROMISC_RX_ONLY = 0x8000, PROMISC_ON_VLAN = 0x3;
constexpr uint16_t CONTROL_IGNORE_MAC = 0x1;
constexpr uint16_t MIRROR_VPORT_INGRESS = 1, MIRROR_VPORT_EGRESS = 2, MIRROR_VLAN = 3, MIRROR_ALL_INGRESS = 4,
                   MIRROR_ALL_EGRESS = 5;
constexpr uint16_t FIRST_ADDED_VSI = AqSwitch::FUNCTIONS;  // VSI numbers below are the functions' own

// Four digits are a minimum: 0x2A prints as 0x002A, and a full 32-bit value prints all eight
// digits, which still fits the 16 characters.
std::string hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

uint8_t *raw(AqDescriptor &desc) { return reinterpret_cast<uint8_t *>(desc.param); }
uint8_t p8(AqDescriptor &desc, size_t at) { return raw(desc)[at]; }
// Offsets count bytes from the start of the parameters, and the value is in host byte order.
// memcpy keeps the access valid whatever the alignment, as it does in `get16` for buffer records.
uint16_t p16(AqDescriptor &desc, size_t at) {
    uint16_t v;
    std::memcpy(&v, raw(desc) + at, 2);
    return v;
}
void put16(AqDescriptor &desc, size_t at, uint16_t v) { std::memcpy(raw(desc) + at, &v, 2); }
uint16_t get16(const uint8_t *at) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}
void set16(uint8_t *at, uint16_t v) { std::memcpy(at, &v, 2); }

}  // namespace

// Elements made here carry `own`, which keeps them from being deleted or reset and leaves them out
// of the capacity counts.
AqSwitch::AqSwitch(std::vector<std::string> &log) : log_(log) {
    // Each port's MAC; each function's PF and its own VSI (VSI number = function) under its port's MAC.
    for (uint16_t port = 0; port < 4; ++port)
        elements_[static_cast<uint16_t>(MAC_SEID + port)] = {
            .type = ELEMENT_MAC, .seid = static_cast<uint16_t>(MAC_SEID + port), .number = port, .own = true};
    // The low two bits of the function number choose the port, so functions 1 and 5 both hang from
    // the MAC of port 1.
    for (uint16_t f = 0; f < FUNCTIONS; ++f) {
        const uint16_t vsi_seid = static_cast<uint16_t>(VSI_SEID + f), pf_seid = static_cast<uint16_t>(PF_SEID + f);
        elements_[pf_seid] = {.type = ELEMENT_PF, .seid = pf_seid, .uplink = vsi_seid, .owner = f, .number = f,
                              .own = true};
        elements_[vsi_seid] = {.type = ELEMENT_VSI, .seid = vsi_seid, .uplink = static_cast<uint16_t>(MAC_SEID + (f & 3)),
                               .owner = f, .number = f, .own = true};
        vsis_[vsi_seid].promiscuous = 0x4;  // the function's own VSI takes broadcasts from reset
    }
}

// Lookup without side effects: an unknown seid gives null, and the valid bit is not stripped here.
const AqSwitch::Vsi *AqSwitch::find_vsi(uint16_t seid) const {
    const auto found = vsis_.find(seid);
    return found == vsis_.end() ? nullptr : &found->second;
}

// Null until a scheduler command has named the element, since `answer_scheduler` creates the entry
// on first use, even for a query.
const AqSwitch::Scheduler *AqSwitch::scheduler(uint16_t seid) const {
    const auto found = schedulers_.find(seid);
    return found == schedulers_.end() ? nullptr : &found->second;
}

// Resolves a seid for a command and sets `retval` when it returns null, so callers can simply
// stop. An unknown seid is ENOENT and also goes into `problems_`; a known one of the wrong type is
// EINVAL without such an entry. An empty `types` accepts whatever type is found.
AqSwitch::Element *AqSwitch::element(uint16_t seid, const std::string &queue, uint16_t opcode, uint16_t &retval,
                                     std::initializer_list<uint8_t> types) {
    // With the valid bit gone, 0x8210 and 0x0210 name the same element.
    seid = static_cast<uint16_t>(seid & ~SEID_VALID);
    const auto found = elements_.find(seid);
    if (found == elements_.end()) {
        problems_.push_back(queue + " command " + hex4(opcode) + " names unknown seid " + std::to_string(seid));
        retval = RC_ENOENT;
        return nullptr;
    }
    if (types.size() != 0 && std::find(types.begin(), types.end(), found->second.type) == types.end()) {
        retval = RC_EINVAL;
        return nullptr;
    }
    return &found->second;
}

// Indexes by the element's stored seid and not by the argument, because the argument may still
// carry the valid bit and would then create a second entry.
AqSwitch::Vsi *AqSwitch::vsi(uint16_t seid, const std::string &queue, uint16_t opcode, uint16_t &retval) {
    Element *e = element(seid, queue, opcode, retval, {ELEMENT_VSI});
    return e == nullptr ? nullptr : &vsis_[e->seid];
}

// Counts what was added by command. The built-in elements do not use up capacity.
size_t AqSwitch::count(uint8_t type) const {
    return static_cast<size_t>(
        std::count_if(elements_.begin(), elements_.end(), [&](const auto &e) { return e.second.type == type && !e.second.own; }));
}

// The lowest number from `first` on that no element of `type` carries; `first + capacity` when none is free.
uint16_t AqSwitch::free_number(uint8_t type, uint16_t first, size_t capacity) const {
    // Built-in elements count as taken here, unlike in `count`. The add commands check capacity
    // before they call this, and that many added elements cannot fill the whole range, so they get
    // a free number. With 0 and 2 in use from `first` 0, the result is 1.
    for (uint16_t n = first; n < first + capacity; ++n) {
        const bool taken = std::any_of(elements_.begin(), elements_.end(),
                                       [&](const auto &e) { return e.second.type == type && e.second.number == n; });
        if (!taken) return n;
    }
    return static_cast<uint16_t>(first + capacity);
}

// `function` must already be reduced to a valid number, as `answer` does, because `at` throws for
// a seid that does not exist. The pointers lead into `elements_` and end with the element they
// name.
std::vector<const AqSwitch::Element *> AqSwitch::view(int function) const {
    // The function's port MAC, its PF and its own VSI, then what it added, by seid.
    std::vector<const Element *> list = {&elements_.at(static_cast<uint16_t>(MAC_SEID + (function & 3))),
                                         &elements_.at(static_cast<uint16_t>(PF_SEID + function)),
                                         &elements_.at(static_cast<uint16_t>(VSI_SEID + function))};
    // Skipping built-in elements keeps the three already listed from appearing twice.
    for (const auto &[seid, e] : elements_)
        if (!e.own && e.owner == function) list.push_back(&e);
    return list;
}

// The seid must exist and be without its valid bit; DELETE_ELEMENT makes sure of that through
// `element`. The built-in check comes first, so such an element answers EPERM even when others
// hang from it.
bool AqSwitch::delete_element(uint16_t seid, uint16_t &retval) {
    Element &e = elements_.at(seid);
    if (e.own) {
        retval = RC_EPERM;
        return false;
    }
    // An element others hang from stays until they are gone.
    for (const auto &[other_seid, other] : elements_)
        if (other_seid != seid && (other.uplink == seid || other.downlink == seid)) {
            retval = RC_EBUSY;
            return false;
        }
    // Seids are reused, as `free_number` hands out the lowest free number. Filters left behind
    // would attach themselves to the next VSI given this seid.
    if (e.type == ELEMENT_VSI) {
        std::erase_if(cloud_, [&](const CloudFilter &f) { return f.seid == seid; });
        std::erase_if(control_, [&](const ControlFilter &f) { return f.seid == seid; });
        vsis_.erase(seid);
    }
    schedulers_.erase(seid);
    elements_.erase(seid);
    return true;
}

// Removes what the function added without the busy check of `delete_element`: the elements go
// together, so it does not matter which hangs from which.
void AqSwitch::reset_function(int function) {
    function &= FUNCTIONS - 1;
    // The seids are collected first because erasing from `elements_` inside the loop over it would
    // invalidate the iterator in use.
    std::vector<uint16_t> gone;
    for (const auto &[seid, element] : elements_)
        if (!element.own && element.owner == function) gone.push_back(seid);
    for (const uint16_t seid : gone) {
        std::erase_if(cloud_, [&](const CloudFilter &f) { return f.seid == seid; });
        std::erase_if(control_, [&](const ControlFilter &f) { return f.seid == seid; });
        // Mirror rules belong to a switch, so they are matched by the VEB's seid and not by the
        // VSI they copy to.
        std::erase_if(mirrors_, [&](const MirrorRule &r) { return r.switch_seid == seid; });
        vsis_.erase(seid);
        schedulers_.erase(seid);
        elements_.erase(seid);
    }
}

bool AqSwitch::answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                      bool &write_buffer) {
    // The mask works as a modulo as long as FUNCTIONS is a power of two, and keeps the seid sums
    // built from `function` inside the built-in range.
    function &= FUNCTIONS - 1;
    // A handler returns false before it has changed anything, so passing the same descriptor on to
    // the next one is harmless.
    if (answer_elements(function, queue, desc, buffer, write_buffer)) return true;
    if (answer_filters(function, queue, desc, buffer, write_buffer)) return true;
    if (answer_scheduler(queue, desc, buffer, write_buffer)) return true;
    if (answer_rss(function, queue, desc, buffer, write_buffer)) return true;
    switch (desc.opcode) {
        case RX_CTL_READ:
        case RX_CTL_WRITE: {
            // The fault is a countdown: set to 2, it makes two commands answer EAGAIN without
            // reaching the registers, and the third is carried out.
            if (faults.rx_ctl_eagain > 0) {
                --faults.rx_ctl_eagain;
                desc.retval = RC_EAGAIN;
                return true;
            }
            const uint32_t reg = desc.param[1];
            if (desc.opcode == RX_CTL_READ) {
                // Without a callback installed, reads give 0 and writes are merely logged.
                desc.param[3] = read_register ? read_register(function, reg) : 0;
            } else {
                if (write_register) write_register(function, reg, desc.param[3]);
                log_.push_back(queue + " rx ctl write " + hex4(reg) + " " + hex4(desc.param[3]));
            }
            return true;
        }
        case ALT_WRITE:
        case ALT_READ: {
            // The parameters hold two pairs of dword index and value: words 0 and 1, then words 2
            // and 3. An index of 0xFFFFFFFF marks a pair as unused, which lets a caller access a
            // single dword.
            for (size_t pair = 0; pair < 2; ++pair) {
                const uint32_t index = desc.param[2 * pair];
                if (index == 0xFFFFFFFFu) continue;
                if (index >= alt_ram_.size()) {
                    desc.retval = RC_EINVAL;
                    return true;
                }
                if (desc.opcode == ALT_WRITE) alt_ram_[index] = desc.param[2 * pair + 1];
                else desc.param[2 * pair + 1] = alt_ram_[index];
            }
            if (desc.opcode == ALT_WRITE)
                log_.push_back(queue + " alternate write " + std::to_string(desc.param[0]) + "=" + hex4(desc.param[1]) +
                               " " + std::to_string(desc.param[2]) + "=" + hex4(desc.param[3]));
            return true;
        }
        case ALT_WRITE_INDIRECT:
        case ALT_READ_INDIRECT: {
            // Dwords from param[0] on, as many as param[1] names, carried in the buffer.
            const uint64_t first = desc.param[0], count = desc.param[1];
            // The 64-bit operands matter: first 0xFFFFFFFF with count 1 gives 0x100000000 and is
            // refused, where a 32-bit sum would wrap to 0 and pass. The same goes for `count * 4`.
            if (count == 0 || first + count > alt_ram_.size() || buffer.size() < count * 4) {
                desc.retval = RC_EINVAL;
                return true;
            }
            if (desc.opcode == ALT_WRITE_INDIRECT) {
                std::memcpy(&alt_ram_[first], buffer.data(), count * 4);
            } else {
                std::memcpy(buffer.data(), &alt_ram_[first], count * 4);
                write_buffer = true;
            }
            log_.push_back(queue + (desc.opcode == ALT_WRITE_INDIRECT ? " alternate write indirect " :
                                                                       " alternate read indirect ") +
                           std::to_string(first) + " x" + std::to_string(count));
            return true;
        }
        case ALT_WRITE_DONE:
            // The answer byte tells the caller whether a reset has to follow, as the fault setting
            // dictates.
            raw(desc)[0] = faults.reset_needed ? 0x2 : 0;
            // `altram_pending` takes effect at this command. When it is false, the assignment also
            // lifts an earlier closing.
            faults.altram_closed = faults.altram_pending;
            log_.push_back(queue + " alternate write done");
            return true;
        default: return false;
    }
}

// ---- Elements: switch configuration, VSIs, VEBs, port virtualizers ----------------------------------------------

bool AqSwitch::answer_elements(int function, const std::string &queue, AqDescriptor &desc,
                               std::vector<uint8_t> &buffer, bool &write_buffer) {
    // Taken before the command runs, for the capacity check of ADD_VSI. `vsi_counts` has to count
    // again, because it reports the state after an insertion.
    const size_t vsis_added = count(ELEMENT_VSI);
    const auto vsi_counts = [&] {
        const auto owned = std::count_if(elements_.begin(), elements_.end(), [&](const auto &e) {
            return e.second.type == ELEMENT_VSI && e.second.owner == function;
        });
        // The owned count includes the function's built-in VSI, while the free count below ignores
        // built-in ones. After the very first added VSI its owner reads 2 here and VSI_CAPACITY -
        // 2 as free.
        put16(desc, 4, static_cast<uint16_t>(owned));
        put16(desc, 6, static_cast<uint16_t>(VSI_CAPACITY - 1 - count(ELEMENT_VSI)));
    };
    switch (desc.opcode) {
        case GET_SWITCH_CONFIG: {
            // The function's view from the start seid on, as many elements as the buffer holds; +0 the seid to
            // ask from next, 0 when none is left.
            if (buffer.size() < 32) {
                desc.retval = RC_EINVAL;
                return true;
            }
            const std::vector<const Element *> list = view(function);
            const uint16_t start = p16(desc, 0);
            size_t first = 0;
            while (start != 0 && first < list.size() && list[first]->seid != start) ++first;
            // A start seid that is no longer in the view, perhaps deleted between two calls,
            // begins the listing again from the front.
            if (first == list.size()) first = 0;
            // A 64-byte buffer has room for 3 records. With 5 elements the first call reports 3
            // and returns the seid of the fourth; calling again with that seid reports 2 and
            // returns 0.
            const size_t room = (buffer.size() - 16) / 16, reported = std::min(room, list.size() - first);
            std::fill(buffer.begin(), buffer.end(), 0);
            set16(buffer.data(), static_cast<uint16_t>(reported));
            // This is the size of the whole view, not of the part still to come, so it stays the
            // same across the calls of one listing.
            set16(buffer.data() + 2, static_cast<uint16_t>(list.size()));
            for (size_t i = 0; i < reported; ++i) {
                const Element &e = *list[first + i];
                uint8_t *out = buffer.data() + 16 + 16 * i;
                out[0] = e.type;
                set16(out + 2, e.seid);
                set16(out + 4, e.uplink);
                set16(out + 6, e.downlink);
                out[11] = e.connection_type;
            }
            put16(desc, 0, first + reported < list.size() ? list[first + reported]->seid : 0);
            write_buffer = true;
            log_.push_back(queue + " get switch config");
            return true;
        }
        case ADD_VSI: {
            // A VSI can hang from a port, a VEB or a port virtualizer, but not from another VSI or
            // a PF. `element` has already set the error when this is null.
            Element *uplink = element(p16(desc, 0), queue, desc.opcode, desc.retval, {ELEMENT_MAC, ELEMENT_VEB, ELEMENT_PV});
            if (uplink == nullptr) return true;
            if (buffer.size() < 128) {
                desc.retval = RC_EINVAL;
                return true;
            }
            if (faults.switch_full || vsis_added >= VSI_CAPACITY - 1) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            const uint16_t number = free_number(ELEMENT_VSI, FIRST_ADDED_VSI, VSI_CAPACITY - 1);
            // Seid and number differ by a fixed base, the same one the constructor uses. Added
            // numbers start at FIRST_ADDED_VSI, so they cannot meet the functions' own.
            const uint16_t seid = static_cast<uint16_t>(VSI_SEID + number);
            elements_[seid] = {.type = ELEMENT_VSI, .seid = seid, .uplink = uplink->seid, .owner = function,
                               .connection_type = p8(desc, 2), .flags = p16(desc, 6), .number = number};
            // The VSI's entry in `vsis_` comes into being here, with the first 128 buffer bytes as
            // its properties; GET_VSI later returns them as they were given.
            std::copy_n(buffer.begin(), 128, vsis_[seid].info.begin());
            put16(desc, 0, seid);
            put16(desc, 2, number);
            vsi_counts();
            log_.push_back(queue + " add vsi " + std::to_string(seid) + " uplink " + std::to_string(uplink->seid));
            return true;
        }
        case GET_VSI:
        case UPDATE_VSI: {
            Vsi *v = vsi(p16(desc, 0), queue, desc.opcode, desc.retval);
            if (v == nullptr) return true;
            if (buffer.size() < v->info.size()) {
                desc.retval = RC_EINVAL;
                return true;
            }
            if (desc.opcode == UPDATE_VSI) {
                // The stored properties are replaced as a whole, so a caller changing one field
                // has to send the others too.
                std::copy_n(buffer.begin(), v->info.size(), v->info.begin());
            } else {
                std::copy(v->info.begin(), v->info.end(), buffer.begin());
                write_buffer = true;
            }
            // The parameter still holds the seid as the caller wrote it, so the valid bit is
            // stripped once more. The lookup cannot throw, because `vsi` has just found the
            // element.
            put16(desc, 2, elements_.at(static_cast<uint16_t>(p16(desc, 0) & ~SEID_VALID)).number);
            vsi_counts();
            log_.push_back(queue + (desc.opcode == GET_VSI ? " get vsi " : " update vsi ") + std::to_string(p16(desc, 0)));
            return true;
        }
        case ADD_VEB: {
            // A VEB between a port's MAC and a VSI, or floating (no uplink, no downlink, flag 0x1).
            const uint16_t up = p16(desc, 0), down = p16(desc, 2), flags = p16(desc, 4);
            const bool floating = (flags & VEB_FLOATING) != 0;
            // The flag and an uplink of 0 must go together, and a downlink is required exactly
            // when the VEB is not floating. Flag set with 0 and 0 passes; flag clear with an
            // uplink but downlink 0 is EINVAL.
            if (floating != (up == 0) || (floating && down != 0) || (!floating && down == 0)) {
                desc.retval = RC_EINVAL;
                return true;
            }
            // The downlink is looked up after the uplink has passed, so `retval` describes the
            // first seid that failed.
            if (!floating && (element(up, queue, desc.opcode, desc.retval, {ELEMENT_MAC}) == nullptr ||
                              element(down, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr))
                return true;
            if (faults.switch_full || count(ELEMENT_VEB) >= VEB_CAPACITY) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            const uint16_t number = free_number(ELEMENT_VEB, 0, VEB_CAPACITY);
            const uint16_t seid = static_cast<uint16_t>(VEB_SEID + number);
            elements_[seid] = {.type = ELEMENT_VEB, .seid = seid, .uplink = up, .downlink = down, .owner = function,
                               .enabled_tc = p8(desc, 6), .flags = flags, .number = number};
            put16(desc, 8, seid);
            log_.push_back(queue + " add veb " + std::to_string(seid) + " uplink " + std::to_string(up) + " downlink " +
                           std::to_string(down) + " flags " + hex4(flags));
            return true;
        }
        case GET_VEB: {
            Element *e = element(p16(desc, 0), queue, desc.opcode, desc.retval, {ELEMENT_VEB});
            if (e == nullptr) return true;
            const size_t used = count(ELEMENT_VEB);
            put16(desc, 2, e->number);
            put16(desc, 4, (e->flags & VEB_FLOATING) != 0 ? 1 : 0);
            // Statistics slots are numbered from 1, so that 0 can say the VEB keeps none. VEB
            // number 0 reports slot 1.
            put16(desc, 6, (e->flags & VEB_NO_STATS) != 0 ? 0 : static_cast<uint16_t>(e->number + 1));
            put16(desc, 8, static_cast<uint16_t>(used));
            put16(desc, 10, static_cast<uint16_t>(VEB_CAPACITY - used));
            return true;
        }
        case ADD_PV: {
            // The flags come first in this command, so the two seids sit one word later than in
            // ADD_VEB.
            const uint16_t mac = p16(desc, 2), connected = p16(desc, 4);
            if (element(mac, queue, desc.opcode, desc.retval, {ELEMENT_MAC}) == nullptr ||
                element(connected, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr)
                return true;
            if (faults.switch_full || count(ELEMENT_PV) >= PV_CAPACITY) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            const uint16_t number = free_number(ELEMENT_PV, 0, PV_CAPACITY);
            const uint16_t seid = static_cast<uint16_t>(PV_SEID + number);
            elements_[seid] = {.type = ELEMENT_PV, .seid = seid, .uplink = mac, .downlink = connected,
                               .owner = function, .flags = p16(desc, 0), .number = number};
            put16(desc, 0, seid);
            log_.push_back(queue + " add pv " + std::to_string(seid));
            return true;
        }
        case DELETE_ELEMENT: {
            // Without a type list the lookup accepts all element types; `delete_element` decides
            // what may go.
            Element *e = element(p16(desc, 0), queue, desc.opcode, desc.retval);
            if (e == nullptr) return true;
            // Copied because the element, and `e` with it, is gone by the time the log line is
            // written.
            const uint16_t seid = e->seid;
            if (delete_element(seid, desc.retval)) log_.push_back(queue + " delete element " + std::to_string(seid));
            return true;
        }
        default: return false;
    }
}

// ---- Filters: MAC/VLAN, VLAN, promiscuous, control packets, cloud, mirror rules, UDP tunnels ---------------------

bool AqSwitch::answer_filters(int, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                              bool &write_buffer) {
    switch (desc.opcode) {
        case ADD_MACVLAN:
        case REMOVE_MACVLAN: {
            const uint16_t count = p16(desc, 0);
            Vsi *v = vsi(p16(desc, 2), queue, desc.opcode, desc.retval);
            if (v == nullptr) return true;
            // The whole list is checked before the first entry is applied, so a buffer that is too
            // short changes nothing.
            if (buffer.size() < size_t{count} * 16) {
                desc.retval = RC_EINVAL;
                return true;
            }
            bool any_failed = false;
            for (uint16_t i = 0; i < count; ++i) {
                uint8_t *e = buffer.data() + 16 * i;
                // The key is the six address bytes and the two that follow them, so one address
                // can be held several times with different trailing bytes.
                std::array<uint8_t, 8> key;
                std::copy_n(e, 8, key.begin());
                auto found = std::find(v->macvlans.begin(), v->macvlans.end(), key);
                if (desc.opcode == ADD_MACVLAN) {
                    // Adding a filter that exists counts as success. It uses no further capacity,
                    // and the queue stored first stays.
                    if (found != v->macvlans.end()) continue;
                    if (faults.switch_full || v->macvlans.size() >= MACVLAN_CAPACITY) {
                        e[12] = ELEMENT_FAILED;
                        any_failed = true;
                    } else {
                        v->macvlans.push_back(key);
                        std::array<uint8_t, 6> address;
                        std::copy_n(e, 6, address.begin());
                        v->macvlan_queues[address] = static_cast<uint16_t>(e[10] | e[11] << 8);
                        // The queue number is little-endian at +10: bytes 0x05 and 0x01 give 261.
                        // This second map is keyed by the full key and filled only for entries
                        // whose flags ask for a queue.
                        if ((e[8] & MACVLAN_TO_QUEUE) != 0) v->macvlan_to_queue[key] = static_cast<uint16_t>(e[10] | e[11] << 8);
                    }
                } else if (found == v->macvlans.end()) {
                    e[12] = ELEMENT_FAILED;
                    any_failed = true;
                } else {
                    v->macvlans.erase(found);
                    std::array<uint8_t, 6> address;
                    std::copy_n(e, 6, address.begin());
                    v->macvlan_queues.erase(address);
                    v->macvlan_to_queue.erase(key);
                    e[12] = 0;
                }
            }
            // Entries are independent: the ones that fit or were found stay applied, and the
            // summary code tells the caller to look at the status bytes. That is why the buffer
            // goes back even on an error.
            if (any_failed) desc.retval = desc.opcode == ADD_MACVLAN ? RC_ENOSPC : RC_ENOENT;
            write_buffer = true;
            log_.push_back(queue + (desc.opcode == ADD_MACVLAN ? " add macvlan " : " remove macvlan ") +
                           std::to_string(count) + (any_failed ? " partly refused" : ""));
            return true;
        }
        case ADD_VLAN:
        case REMOVE_VLAN: {
            const uint16_t count = p16(desc, 0);
            Vsi *v = vsi(p16(desc, 2), queue, desc.opcode, desc.retval);
            if (v == nullptr) return true;
            if (buffer.size() < size_t{count} * 8) {
                desc.retval = RC_EINVAL;
                return true;
            }
            bool any_failed = false;
            for (uint16_t i = 0; i < count; ++i) {
                uint8_t *e = buffer.data() + 8 * i;
                // Only the low 12 bits identify the VLAN, so 0x1005 and 0x0005 are the same entry.
                const uint16_t vid = get16(e) & VLAN_MASK;
                const auto found = std::find(v->vlans.begin(), v->vlans.end(), vid);
                // Starting from true makes a repeated add succeed without touching the list.
                bool done = true;
                if (desc.opcode == ADD_VLAN) {
                    if (found == v->vlans.end()) {
                        done = !faults.switch_full && v->vlans.size() < VLAN_CAPACITY;
                        if (done) v->vlans.push_back(vid);
                    }
                } else {
                    done = found != v->vlans.end();
                    if (done) v->vlans.erase(found);
                }
                e[4] = done ? 0 : ELEMENT_FAILED;
                any_failed |= !done;
            }
            if (any_failed) desc.retval = desc.opcode == ADD_VLAN ? RC_ENOSPC : RC_ENOENT;
            write_buffer = true;
            log_.push_back(queue + (desc.opcode == ADD_VLAN ? " add vlan " : " remove vlan ") + std::to_string(count) +
                           (any_failed ? " partly refused" : ""));
            return true;
        }
        case SET_PROMISCUOUS: {
            const uint16_t flags = p16(desc, 0), valid = p16(desc, 2), vlan = p16(desc, 6);
            Vsi *v = vsi(p16(desc, 4), queue, desc.opcode, desc.retval);
            if (v == nullptr) return true;
            // Without a version callback the firmware counts as 1.5, the first version that knows
            // the receive-only bit.
            const auto [major, minor] = api_version ? api_version() : std::pair<uint16_t, uint16_t>{1, 5};
            const bool rx_only_known = major > 1 || (major == 1 && minor >= 5);
            // Version 1.4 accepts the mask 0x001F and 1.5 accepts 0x801F. With a VLAN named, just
            // the two lowest bits are allowed, whatever the version.
            const uint16_t known = static_cast<uint16_t>(
                (vlan & SEID_VALID) != 0 ? PROMISC_ON_VLAN : PROMISC_KNOWN | (rx_only_known ? PROMISC_RX_ONLY : 0));
            // The valid bits must be known ones, and a flag may be set only where its valid bit
            // is. Flags 0x4 with valid 0x3 is EINVAL and changes nothing.
            if ((valid & ~known) != 0 || (flags & ~valid) != 0) {
                desc.retval = RC_EINVAL;
                return true;
            }
            uint16_t now;
            if ((vlan & SEID_VALID) != 0) {
                uint16_t &held = v->vlan_promiscuous[vlan & VLAN_MASK];
                // Bits outside `valid` keep their state. Held 0x5 with valid 0x3 and flags 0x2
                // becomes 0x6. The result is copied to `now` because `held` refers into the map
                // entry that the next line may erase.
                held = now = static_cast<uint16_t>((held & ~valid) | flags);
                // A VLAN with no mode left loses its entry, so the map lists exactly the VLANs
                // with some mode on.
                if (now == 0) v->vlan_promiscuous.erase(vlan & VLAN_MASK);
            } else {
                v->promiscuous = now = static_cast<uint16_t>((v->promiscuous & ~valid) | flags);
            }
            log_.push_back(queue + " promiscuous " + std::to_string(p16(desc, 4)) +
                           ((vlan & SEID_VALID) != 0 ? " vlan " + std::to_string(vlan & VLAN_MASK) : std::string()) +
                           " " + hex4(now));
            return true;
        }
        case ADD_CONTROL_FILTER:
        case REMOVE_CONTROL_FILTER: {
            const uint16_t flags = p16(desc, 8), seid = p16(desc, 10);
            if (element(seid, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr) return true;
            ControlFilter filter{.mac = {}, .ethertype = p16(desc, 6), .flags = flags, .seid = seid,
                                 .queue = desc.opcode == ADD_CONTROL_FILTER ? p16(desc, 12) : uint16_t{0}};
            // When the MAC is to be ignored it stays zero, so two such filters compare equal
            // whatever address bytes the callers left in the descriptor.
            if ((flags & CONTROL_IGNORE_MAC) == 0) std::copy_n(raw(desc), 6, filter.mac.begin());
            // The queue is left out. Adding the same filter with another queue is therefore
            // EEXIST, and a removal does not have to name the queue.
            const auto same = [&](const ControlFilter &f) {
                return f.mac == filter.mac && f.ethertype == filter.ethertype && f.flags == filter.flags &&
                       f.seid == filter.seid;
            };
            const auto found = std::find_if(control_.begin(), control_.end(), same);
            const auto with_mac = [](const ControlFilter &f) { return (f.flags & CONTROL_IGNORE_MAC) == 0; };
            const size_t mac_used = static_cast<size_t>(std::count_if(control_.begin(), control_.end(), with_mac));
            // Filters with and without a MAC draw on two separate pools of CONTROL_CAPACITY
            // entries. One being full does not stop the other from growing.
            const size_t kind_used = with_mac(filter) ? mac_used : control_.size() - mac_used;
            if (desc.opcode == ADD_CONTROL_FILTER) {
                if (found != control_.end()) desc.retval = RC_EEXIST;
                else if (faults.switch_full || kind_used >= CONTROL_CAPACITY) desc.retval = RC_ENOSPC;
                else control_.push_back(filter);
            } else if (found == control_.end()) {
                desc.retval = RC_ENOENT;
            } else {
                control_.erase(found);
            }
            // Counted again, since the filter may just have been added or removed.
            const uint16_t mac_now = static_cast<uint16_t>(std::count_if(control_.begin(), control_.end(), with_mac));
            const uint16_t etype_now = static_cast<uint16_t>(control_.size() - mac_now);
            // The answer overlays the bytes that held the MAC and ethertype, so it may be written
            // only after `filter` has taken its copy. The counts are filled in after a refusal as
            // well.
            std::memset(raw(desc), 0, 8);
            put16(desc, 0, mac_now);
            put16(desc, 2, etype_now);
            put16(desc, 4, static_cast<uint16_t>(CONTROL_CAPACITY - mac_now));
            put16(desc, 6, static_cast<uint16_t>(CONTROL_CAPACITY - etype_now));
            if (desc.retval == 0)
                log_.push_back(queue + (desc.opcode == ADD_CONTROL_FILTER ? " add" : " remove") + " control filter " +
                               hex4(filter.ethertype) + " flags " + hex4(flags) + " on " + std::to_string(seid));
            return true;
        }
        case ADD_CLOUD:
        case REMOVE_CLOUD: {
            const uint8_t count = p8(desc, 0);
            const uint16_t seid = p16(desc, 2);
            if (element(seid, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr) return true;
            if (buffer.size() < size_t{count} * 64) {
                desc.retval = RC_EINVAL;
                return true;
            }
            bool any_failed = false;
            for (uint8_t i = 0; i < count; ++i) {
                uint8_t *e = buffer.data() + 64 * i;
                // The leading bytes of the 64-byte record are the match and are compared as a
                // block together with the seid. The queue at +40 is stored but not compared.
                CloudFilter filter{.seid = seid, .match = {}, .queue = get16(e + 40)};
                std::copy_n(e, filter.match.size(), filter.match.begin());
                const auto found = std::find_if(cloud_.begin(), cloud_.end(), [&](const CloudFilter &f) {
                    return f.seid == filter.seid && f.match == filter.match;
                });
                bool done = true;
                if (desc.opcode == ADD_CLOUD) {
                    if (found == cloud_.end()) {
                        // One list serves the whole switch, so filters on one VSI reduce what is
                        // left for the others.
                        done = !faults.switch_full && cloud_.size() < CLOUD_CAPACITY;
                        if (done) cloud_.push_back(filter);
                    }
                } else {
                    done = found != cloud_.end();
                    if (done) cloud_.erase(found);
                }
                e[56] = done ? 0 : ELEMENT_FAILED;
                any_failed |= !done;
            }
            // As for MAC filters, the status byte at +56 shows which records failed while the rest
            // took effect.
            if (any_failed) desc.retval = desc.opcode == ADD_CLOUD ? RC_ENOSPC : RC_ENOENT;
            write_buffer = true;
            log_.push_back(queue + (desc.opcode == ADD_CLOUD ? " add cloud filters " : " remove cloud filters ") +
                           std::to_string(count) + (any_failed ? " partly refused" : ""));
            return true;
        }
        case ADD_MIRROR:
        case DELETE_MIRROR: {
            // The last word has two meanings: the destination VSI's seid when adding, the rule's
            // id when deleting.
            const uint16_t switch_seid = p16(desc, 0), type = p16(desc, 2), count = p16(desc, 4), id = p16(desc, 6);
            // The answer overwrites the words that held type, count and id, which is why these
            // were copied out beforehand.
            const auto counts = [&](uint16_t rule_id) {
                put16(desc, 2, rule_id);
                put16(desc, 4, static_cast<uint16_t>(mirrors_.size()));
                put16(desc, 6, static_cast<uint16_t>(MIRROR_CAPACITY - mirrors_.size()));
            };
            if (element(switch_seid, queue, desc.opcode, desc.retval, {ELEMENT_VEB}) == nullptr) return true;
            if (type < MIRROR_VPORT_INGRESS || type > MIRROR_ALL_EGRESS) {
                desc.retval = RC_EINVAL;
                return true;
            }
            if (desc.opcode == DELETE_MIRROR) {
                const auto found = std::find_if(mirrors_.begin(), mirrors_.end(), [&](const MirrorRule &r) {
                    // The id alone is not enough: the switch and the type must agree with the
                    // stored rule, otherwise the answer is ENOENT.
                    return r.id == id && r.switch_seid == switch_seid && r.type == type;
                });
                if (found == mirrors_.end()) {
                    desc.retval = RC_ENOENT;
                } else {
                    mirrors_.erase(found);
                    log_.push_back(queue + " delete mirror rule " + std::to_string(id));
                }
                counts(0);
                return true;
            }
            // Ports mirrored by seid, VLANs by id, all traffic without a list.
            const bool listed = type != MIRROR_ALL_INGRESS && type != MIRROR_ALL_EGRESS;
            if (element(id, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr) return true;
            // A listed type needs at least one entry. For the two types that mirror everything,
            // both the count and the buffer are ignored.
            if (listed && (count == 0 || buffer.size() < size_t{count} * 2)) {
                desc.retval = RC_EINVAL;
                return true;
            }
            MirrorRule rule{.id = 0, .switch_seid = switch_seid, .type = type, .destination = id, .entries = {}};
            for (uint16_t i = 0; listed && i < count; ++i) {
                const uint16_t entry = get16(buffer.data() + 2 * i);
                // A VLAN entry of 0x0FFF passes and 0x1000 does not; other listed types need the
                // seid of a VSI. A failure here ends the command with nothing stored, as `rule` is
                // still a local value.
                if (type == MIRROR_VLAN ? entry > VLAN_MASK
                                        : element(entry, queue, desc.opcode, desc.retval, {ELEMENT_VSI}) == nullptr) {
                    // The VSI lookup has already set its own error, ENOENT or EINVAL, and that
                    // must not be overwritten. The VLAN test sets none.
                    if (desc.retval == 0) desc.retval = RC_EINVAL;
                    return true;
                }
                rule.entries.push_back(entry);
            }
            if (faults.switch_full || mirrors_.size() >= MIRROR_CAPACITY) {
                desc.retval = RC_ENOSPC;
                counts(0);
                return true;
            }
            // Ids come from a running counter and not from the lowest free number, so the id of a
            // deleted rule is not handed straight to the next one. A refused rule uses up no id.
            rule.id = next_mirror_id_++;
            mirrors_.push_back(rule);
            counts(rule.id);
            log_.push_back(queue + " add mirror rule " + std::to_string(rule.id) + " type " + std::to_string(type) +
                           " to " + std::to_string(id));
            return true;
        }
        case ADD_UDP_TUNNEL: {
            const uint16_t port = p16(desc, 0);
            const bool taken = std::any_of(tunnels_.begin(), tunnels_.end(),
                                           [&](const auto &t) { return t.second.port == port; });
            // The order decides the error: port 0 is EINVAL before anything else, and a port
            // already present is EEXIST even when the table is full.
            if (port == 0) {
                desc.retval = RC_EINVAL;
            } else if (taken) {
                desc.retval = RC_EEXIST;
            } else if (faults.switch_full || tunnels_.size() >= UDP_TUNNEL_CAPACITY) {
                desc.retval = RC_ENOSPC;
            } else {
                // Picks the lowest free index: with 0 and 2 in use the new tunnel gets 1. The
                // index goes back at +2, where DEL_UDP_TUNNEL reads it.
                uint8_t index = 0;
                while (tunnels_.count(index) != 0) ++index;
                tunnels_[index] = {port, p8(desc, 5)};
                raw(desc)[2] = index;
                log_.push_back(queue + " add udp tunnel " + std::to_string(port) + " index " + std::to_string(index));
            }
            return true;
        }
        case DEL_UDP_TUNNEL: {
            const uint8_t index = p8(desc, 2);
            if (tunnels_.erase(index) == 0) desc.retval = RC_ENOENT;
            else log_.push_back(queue + " delete udp tunnel index " + std::to_string(index));
            return true;
        }
        default: return false;
    }
}

// ---- Transmit scheduler ------------------------------------------------------------------------------------------

bool AqSwitch::answer_scheduler(const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                                bool &write_buffer) {
    // Each command: the elements it acts on and the bytes its buffer needs (0: direct).
    struct Rule {
        uint16_t opcode;
        bool vsi;  // a VSI, else a switching component (a port's MAC, a VEB or a port virtualizer)
        size_t bytes;
    };
    static constexpr Rule RULES[] = {
        {VSI_BW_LIMIT, true, 0},        {VSI_ETS_SLA, true, 64},       {VSI_TC_BW, true, 32},
        {QUERY_VSI_BW, true, 64},       {QUERY_VSI_ETS_SLA, true, 32}, {COMP_BW_LIMIT, false, 0},
        {COMP_ETS_ENABLE, false, 16},   {COMP_ETS_MODIFY, false, 16},  {COMP_ETS_DISABLE, false, 0},
        {COMP_ETS_BW_LIMIT, false, 64}, {COMP_BW_CONFIG, false, 32},   {QUERY_COMP_ETS, false, 64},
        {QUERY_PORT_ETS, false, 68},    {QUERY_COMP_BW, false, 32},
    };
    const Rule *rule = std::find_if(std::begin(RULES), std::end(RULES), [&](const Rule &r) { return r.opcode == desc.opcode; });
    // An opcode outside the table belongs to another handler; nothing has been touched yet.
    if (rule == std::end(RULES)) return false;
    const uint16_t seid = p16(desc, 0);
    const Element *e = rule->vsi ? element(seid, queue, desc.opcode, desc.retval, {ELEMENT_VSI})
                                 : element(seid, queue, desc.opcode, desc.retval, {ELEMENT_MAC, ELEMENT_VEB, ELEMENT_PV});
    if (e == nullptr) return true;
    // This one check covers the fixed offsets used in the cases below; a direct command needs 0
    // bytes and passes with an empty buffer.
    if (buffer.size() < rule->bytes) {
        desc.retval = RC_EINVAL;
        return true;
    }
    // Creates the settings with their defaults on first use, so a query before any setting answers
    // those defaults. The stored seid is the key, free of the valid bit.
    Scheduler &s = schedulers_[e->seid];
    uint8_t *b = buffer.data();
    const auto limits_in = [&](size_t at) {  // the ETS SLA limit records: valid bits, credits at +16, maxima at +32
        // A class whose bit is clear keeps its earlier limit but is no longer marked as limited. A
        // first byte of 0x05 updates classes 0 and 2, from +16 and +20.
        s.limited_tcs = b[0];
        for (unsigned tc = 0; tc < 8; ++tc)
            if ((b[0] >> tc) & 1) s.limits[tc] = get16(b + at + 2 * tc);
        s.bw_max = {get16(b + at + 16), get16(b + at + 18)};
    };
    const auto shares_in = [&](uint8_t valid, const uint8_t *shares) {
        s.shared_tcs = valid;
        // Unlike the limits, the shares of classes not named are reset to 0, so the array
        // describes the latest command alone.
        for (unsigned tc = 0; tc < 8; ++tc) s.shares[tc] = ((valid >> tc) & 1) ? shares[tc] : 0;
    };
    // Has to run before a query writes its fields, since it clears the entire buffer, including
    // the part beyond the answer.
    const auto answer_buffer = [&] {
        std::fill(buffer.begin(), buffer.end(), 0);
        write_buffer = true;
    };
    switch (desc.opcode) {
        case VSI_BW_LIMIT:
        case COMP_BW_LIMIT:
            s.bw_limit = p16(desc, 4);
            s.max_bw = p8(desc, 8);
            break;
        case VSI_ETS_SLA:
        case COMP_ETS_BW_LIMIT: limits_in(16); break;
        case VSI_TC_BW:
            // The firmware gives each class its queue set and writes the handles back.
            shares_in(b[0], b + 4);
            for (unsigned tc = 0; tc < 8; ++tc) {
                // Three low bits for the class keep the handles of different VSIs apart: VSI
                // number 17 with class 2 gives 17 * 8 + 2 = 138. A class that is not enabled gets
                // 0.
                s.qs_handles[tc] = ((b[0] >> tc) & 1) ? static_cast<uint16_t>(e->number << 3 | tc) : 0;
                set16(b + 16 + 2 * tc, s.qs_handles[tc]);
            }
            write_buffer = true;
            break;
        case COMP_ETS_ENABLE:
        case COMP_ETS_MODIFY:
            // As the port ETS answer's first bytes: valid classes +4, strict-priority classes +6, shares +8.
            shares_in(b[4], b + 8);
            s.strict_tcs = b[6];
            // Modify takes the same path as enable, so it also switches ETS on if it was off.
            s.ets_enabled = true;
            break;
        // Shares and strict classes are kept; the ETS queries hide the class masks while this is
        // false.
        case COMP_ETS_DISABLE: s.ets_enabled = false; break;
        case COMP_BW_CONFIG:
            shares_in(b[0], b + 4);
            s.absolute = b[3];
            break;
        case QUERY_VSI_BW:
            answer_buffer();
            b[0] = s.shared_tcs;
            for (unsigned tc = 0; tc < 8; ++tc) set16(b + 16 + 2 * tc, s.qs_handles[tc]);
            // The bandwidth limit and maximum come from the last limit command, independent of the
            // class shares above.
            set16(b + 36, s.bw_limit);
            b[40] = s.max_bw;
            break;
        case QUERY_VSI_ETS_SLA:
            answer_buffer();
            // Reports the classes that have limits, not the ones that have shares, although the
            // shares are copied out next to them.
            b[0] = s.limited_tcs;
            std::copy(s.shares.begin(), s.shares.end(), b + 4);
            for (unsigned tc = 0; tc < 8; ++tc) set16(b + 12 + 2 * tc, s.limits[tc]);
            set16(b + 28, s.bw_max[0]);
            set16(b + 30, s.bw_max[1]);
            break;
        case QUERY_COMP_ETS:
            answer_buffer();
            // After a disable the component shows no valid classes, even though `shared_tcs` still
            // holds the old mask.
            b[0] = s.ets_enabled ? s.shared_tcs : 0;
            set16(b + 36, s.bw_limit);
            b[40] = s.max_bw;
            break;
        case QUERY_PORT_ETS:
            answer_buffer();
            // The same offsets as COMP_ETS_ENABLE reads, so a caller gets back the classes it
            // enabled. With ETS off both masks are 0 while the kept shares still appear at +8.
            b[4] = s.ets_enabled ? s.shared_tcs : 0;
            b[6] = s.ets_enabled ? s.strict_tcs : 0;
            std::copy(s.shares.begin(), s.shares.end(), b + 8);
            for (unsigned tc = 0; tc < 8; ++tc) set16(b + 16 + 2 * tc, s.limits[tc]);
            set16(b + 32, s.bw_max[0]);
            set16(b + 34, s.bw_max[1]);
            break;
        case QUERY_COMP_BW:
            answer_buffer();
            // Not tied to `ets_enabled`, as COMP_BW_CONFIG sets these shares without switching ETS
            // on.
            b[0] = s.shared_tcs;
            b[3] = s.absolute;
            std::copy(s.shares.begin(), s.shares.end(), b + 4);
            for (unsigned tc = 0; tc < 8; ++tc) set16(b + 12 + 2 * tc, s.limits[tc]);
            set16(b + 28, s.bw_max[0]);
            set16(b + 30, s.bw_max[1]);
            break;
        default: break;
    }
    log_.push_back(queue + " tx sched " + hex4(desc.opcode) + " seid " + std::to_string(e->seid));
    return true;
}

// ---- RSS keys and tables -----------------------------------------------------------------------------------------

bool AqSwitch::answer_rss(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                          bool &write_buffer) {
    if (desc.opcode != SET_RSS_KEY && desc.opcode != GET_RSS_KEY && desc.opcode != SET_RSS_LUT &&
        desc.opcode != GET_RSS_LUT)
        return false;
    // +0 the VSI number with the valid bit; the table commands' +2 bit 0 selects the function's own table.
    const uint16_t id = p16(desc, 0);
    // These commands name a VSI by number and not by seid, so `element` cannot be used and the
    // list is searched. 0x8011 stands for VSI number 17.
    const auto found = std::find_if(elements_.begin(), elements_.end(), [&](const auto &e) {
        return e.second.type == ELEMENT_VSI && e.second.number == (id & SEID_MASK);
    });
    // Tested before the search result, so a number without the valid bit is EINVAL and leaves no
    // entry in `problems_`, whether or not the VSI exists.
    if ((id & SEID_VALID) == 0) {
        desc.retval = RC_EINVAL;
        return true;
    }
    if (found == elements_.end()) {
        problems_.push_back(queue + " command " + hex4(desc.opcode) + " names unknown VSI " +
                            std::to_string(id & SEID_MASK));
        desc.retval = RC_ENOENT;
        return true;
    }
    Vsi &v = vsis_[found->first];
    const bool set = desc.opcode == SET_RSS_KEY || desc.opcode == SET_RSS_LUT;
    // The key is the default target, and the table commands redirect both pointer and size below.
    // The copy at the end then serves all four opcodes.
    uint8_t *table = v.rss_key.data();
    size_t bytes = v.rss_key.size();
    if (desc.opcode == SET_RSS_LUT || desc.opcode == GET_RSS_LUT) {
        const bool pf = (p16(desc, 2) & 1) != 0;
        // The function's table belongs to the calling function and is the same whichever VSI is
        // named, though that VSI must still exist.
        table = pf ? pf_luts_[function].data() : v.rss_lut.data();
        bytes = pf ? RSS_PF_LUT_BYTES : RSS_VSI_LUT_BYTES;
        // A table has to match its size exactly, which catches a caller that mixes up the two
        // kinds. For the key a larger buffer is accepted and the excess is left alone.
        if (buffer.size() != bytes) {
            desc.retval = RC_EINVAL;
            return true;
        }
    } else if (buffer.size() < bytes) {
        desc.retval = RC_EINVAL;
        return true;
    }
    if (set) {
        std::copy_n(buffer.begin(), bytes, table);
    } else {
        std::copy_n(table, bytes, buffer.begin());
        write_buffer = true;
    }
    log_.push_back(queue + (set ? " set rss " : " get rss ") +
                   (desc.opcode == SET_RSS_KEY || desc.opcode == GET_RSS_KEY ? "key" : "lut") + " vsi " +
                   std::to_string(id & SEID_MASK));
    return true;
}

}  // namespace sim
