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
    UPDATE_VSI = 0x0211,
    GET_VSI = 0x0212,
    ADD_MACVLAN = 0x0250,
    REMOVE_MACVLAN = 0x0251,
    ALT_WRITE = 0x0900,
    ALT_READ = 0x0902,
    ALT_WRITE_DONE = 0x0904,
};
constexpr uint8_t ELEMENT_MAC = 1, ELEMENT_PF = 2, ELEMENT_VSI = 19;
constexpr uint16_t SEID_VALID = 0x8000;
constexpr uint8_t MACVLAN_ADD_FAILED = 0xFF, MACVLAN_REMOVE_MISSING = 0xFF;

std::string hex4(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

}  // namespace

AqSwitch::Vsi *AqSwitch::vsi(uint16_t seid, const std::string &queue, uint16_t opcode) {
    seid = static_cast<uint16_t>(seid & ~SEID_VALID);
    if (seid >= VSI_SEID && seid < VSI_SEID + 16) return &vsis_[seid];
    problems_.push_back(queue + " command " + hex4(opcode) + " names unknown seid " + std::to_string(seid));
    return nullptr;
}

bool AqSwitch::answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                      bool &write_buffer) {
    auto *raw = reinterpret_cast<uint8_t *>(desc.param);
    auto p16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, raw + at, 2);
        return v;
    };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(raw + at, &v, 2); };
    const uint16_t port = static_cast<uint16_t>(function & 3);
    const uint16_t vsi_seid = static_cast<uint16_t>(VSI_SEID + function), pf_seid = static_cast<uint16_t>(PF_SEID + function);
    switch (desc.opcode) {
        case GET_SWITCH_CONFIG: {
            // The function's view: its port's MAC, its PF and its VSI, all in one answer.
            if (buffer.size() < 16 + 3 * 16) {
                desc.retval = RC_EINVAL;
                return true;
            }
            std::fill(buffer.begin(), buffer.end(), 0);
            const uint16_t count = 3;
            std::memcpy(buffer.data(), &count, 2);
            std::memcpy(buffer.data() + 2, &count, 2);
            const struct {
                uint8_t type;
                uint16_t seid, uplink;
            } elements[] = {{ELEMENT_MAC, static_cast<uint16_t>(MAC_SEID + port), 0},
                            {ELEMENT_PF, pf_seid, vsi_seid},
                            {ELEMENT_VSI, vsi_seid, static_cast<uint16_t>(MAC_SEID + port)}};
            for (size_t i = 0; i < 3; ++i) {
                uint8_t *e = buffer.data() + 16 + 16 * i;
                e[0] = elements[i].type;
                std::memcpy(e + 2, &elements[i].seid, 2);
                std::memcpy(e + 4, &elements[i].uplink, 2);
            }
            put16(0, 0);  // no further elements
            write_buffer = true;
            log_.push_back(queue + " get switch config");
            return true;
        }
        case GET_VSI:
        case UPDATE_VSI: {
            Vsi *v = vsi(p16(0), queue, desc.opcode);
            if (v == nullptr || buffer.size() < v->info.size()) {
                desc.retval = v == nullptr ? RC_ENOENT : RC_EINVAL;
                return true;
            }
            if (desc.opcode == UPDATE_VSI) {
                std::copy_n(buffer.begin(), v->info.size(), v->info.begin());
            } else {
                std::copy(v->info.begin(), v->info.end(), buffer.begin());
                write_buffer = true;
            }
            put16(2, static_cast<uint16_t>(p16(0) - VSI_SEID));  // VSI number
            put16(4, 1);
            put16(6, 383);
            log_.push_back(queue + (desc.opcode == GET_VSI ? " get vsi " : " update vsi ") + std::to_string(p16(0)));
            return true;
        }
        case RX_CTL_READ:
        case RX_CTL_WRITE: {
            if (faults.rx_ctl_eagain > 0) {
                --faults.rx_ctl_eagain;
                desc.retval = RC_EAGAIN;
                return true;
            }
            const uint32_t reg = desc.param[1];
            if (desc.opcode == RX_CTL_READ) {
                desc.param[3] = read_register ? read_register(function, reg) : 0;
            } else {
                if (write_register) write_register(function, reg, desc.param[3]);
                log_.push_back(queue + " rx ctl write " + hex4(reg) + " " + hex4(desc.param[3]));
            }
            return true;
        }
        case ADD_MACVLAN:
        case REMOVE_MACVLAN: {
            const uint16_t count = p16(0);
            Vsi *v = vsi(p16(2), queue, desc.opcode);
            if (v == nullptr || buffer.size() < size_t{count} * 16) {
                desc.retval = v == nullptr ? RC_ENOENT : RC_EINVAL;
                return true;
            }
            bool any_failed = false;
            for (uint16_t i = 0; i < count; ++i) {
                uint8_t *e = buffer.data() + 16 * i;
                std::array<uint8_t, 8> key;
                std::copy_n(e, 8, key.begin());
                auto found = std::find(v->macvlans.begin(), v->macvlans.end(), key);
                if (desc.opcode == ADD_MACVLAN) {
                    if (found != v->macvlans.end()) continue;
                    if (faults.switch_full || v->macvlans.size() >= MACVLAN_CAPACITY) {
                        e[12] = MACVLAN_ADD_FAILED;
                        any_failed = true;
                    } else {
                        v->macvlans.push_back(key);
                    }
                } else if (found == v->macvlans.end()) {
                    e[12] = MACVLAN_REMOVE_MISSING;
                    any_failed = true;
                } else {
                    v->macvlans.erase(found);
                    e[12] = 0;
                }
            }
            if (any_failed) desc.retval = desc.opcode == ADD_MACVLAN ? RC_ENOSPC : RC_ENOENT;
            write_buffer = true;
            log_.push_back(queue + (desc.opcode == ADD_MACVLAN ? " add macvlan " : " remove macvlan ") +
                           std::to_string(count) + (any_failed ? " partly refused" : ""));
            return true;
        }
        case ALT_WRITE:
        case ALT_READ: {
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
        case ALT_WRITE_DONE:
            raw[0] = faults.reset_needed ? 0x2 : 0;
            log_.push_back(queue + " alternate write done");
            return true;
        default: return false;
    }
}

}  // namespace sim
