/*
 * Simulates the LLDP and DCB admin commands against state kept per port between calls, so a stop
 * command changes what a later MIB query sees. `answer` picks the port from the function number,
 * applies the LLDP fault, then handles one opcode per case, reading and overwriting the
 * descriptor's parameter bytes in place. The TLV commands cut their operands out of `buffer`,
 * check that each is one whole TLV, find it in the bridge's local MIB and edit that. A refused
 * command still returns true with the reason in `desc.retval`; false means the opcode is not
 * handled here.
 */
#include "aq_dcb.h"

#include "admin_queue.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

enum : uint16_t {
    DCB_IGNORE_PFC = 0x0301,
    DCB_UPDATED = 0x0302,
    LLDP_GET_MIB = 0x0A00,
    LLDP_UPDATE_MIB = 0x0A01,
    LLDP_ADD_TLV = 0x0A02,
    LLDP_UPDATE_TLV = 0x0A03,
    LLDP_DELETE_TLV = 0x0A04,
    LLDP_STOP = 0x0A05,
    LLDP_START = 0x0A06,
    GET_CEE_DCB_CFG = 0x0A07,
    LLDP_SET_LOCAL_MIB = 0x0A08,
    LLDP_START_STOP_DCBX = 0x0A09,
};
constexpr uint8_t REQUEST = 0x80;
constexpr uint8_t MIB_LOCAL = 0, MIB_REMOTE = 1;

// A TLV's whole length from its two-byte header (type in bits 15-9, value length in bits 8-0, big-endian).
size_t tlv_length(const uint8_t *header) { return 2 + ((size_t{header[0]} & 1) << 8 | header[1]); }

// Whether `bytes` is exactly one TLV.
bool one_tlv(const std::vector<uint8_t> &bytes) { return bytes.size() >= 2 && tlv_length(bytes.data()) == bytes.size(); }

// Where the TLV `tlv` starts in `mib`, walking it TLV by TLV; mib.size() when it holds none such.
size_t find_tlv(const std::vector<uint8_t> &mib, const std::vector<uint8_t> &tlv) {
    // The walk goes from header to header, so bytes inside a value that happen to look like `tlv`
    // do not match. On the partner's 20-byte MIB it would stop at 0, 9, 14 and 18.
    size_t at = 0;
    while (at + 2 <= mib.size()) {
        const size_t length = tlv_length(mib.data() + at);
        // LLDP_SET_LOCAL_MIB stores bytes without checking their TLV structure, so a length may
        // run past the end. Stopping here keeps the comparison inside the vector, and the caller
        // sees "not found".
        if (at + length > mib.size()) break;
        if (length == tlv.size() && std::equal(tlv.begin(), tlv.end(), mib.begin() + static_cast<ptrdiff_t>(at)))
            return at;
        at += length;
    }
    return mib.size();
}

}  // namespace

// `p` has to be a single decimal digit for the port id to be right; `answer` passes the function
// number modulo PORTS, so 0 to 3.
std::vector<uint8_t> AqDcb::partner_mib(size_t p) {
    return {0x02, 0x07, 0x04, 0x02, 0x00, 0x5E, 0x10, 0x00, static_cast<uint8_t>(p),  // chassis id: MAC address
            0x04, 0x03, 0x05, 'p', static_cast<uint8_t>('0' + p),                   // port id: interface name
            0x06, 0x02, 0x00, 0x78,                                                  // TTL 120 s
            0x00, 0x00};                                                             // end
}

bool AqDcb::answer(int function, const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                   bool &write_buffer) {
    // Parameters are addressed by byte offset. The 16-bit ones go through memcpy in host byte
    // order, unlike the big-endian TLV headers in the buffer.
    auto *raw = reinterpret_cast<uint8_t *>(desc.param);
    auto p16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, raw + at, 2);
        return v;
    };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(raw + at, &v, 2); };
    // Functions are spread over the ports in turn: function 5 works on port 1, together with
    // function 1, and both see each other's changes.
    Port &port = ports_[static_cast<size_t>(function) % PORTS];
    // Two bits give 0 to 3, which indexes `local_mib` without a range check. A first byte of 0x09
    // means bridge 2 and MIB type 1.
    const size_t bridge = (raw[0] >> 2) & 3;
    const bool lldp = desc.opcode >= LLDP_GET_MIB && desc.opcode <= LLDP_START_STOP_DCBX;
    // The range also takes in the DCBX and CEE opcodes. The two DCB opcodes lie outside it and
    // keep working under this fault.
    if (lldp && faults.lldp_disabled) {
        desc.retval = RC_EPERM;
        return true;
    }
    // The bytes [at, at + length) of the command's buffer, false when they lie outside it.
    auto slice = [&](size_t at, size_t length, std::vector<uint8_t> &out) {
        // Both operands come from 16-bit fields, so their sum cannot wrap in size_t.
        if (at + length > buffer.size()) return false;
        out.assign(buffer.begin() + static_cast<ptrdiff_t>(at), buffer.begin() + static_cast<ptrdiff_t>(at + length));
        return true;
    };
    // A TLV command's answer: the MIB's new length in `datalen`.
    auto mib_changed = [&](const char *what) {
        desc.datalen = static_cast<uint16_t>(port.local_mib[bridge].size());
        log_.push_back(queue + " lldp " + what + " bridge " + std::to_string(bridge) + " mib " +
                       std::to_string(port.local_mib[bridge].size()));
    };
    switch (desc.opcode) {
        case DCB_IGNORE_PFC:
            // The request bit chooses between adding the classes in the first byte and removing
            // them. With 0x05 held and 0x04 sent without the bit, 0x01 remains, and the answer
            // carries that whole resulting mask.
            if (raw[1] & REQUEST) port.ignored_pfc = static_cast<uint8_t>(port.ignored_pfc | raw[0]);
            else port.ignored_pfc = static_cast<uint8_t>(port.ignored_pfc & ~raw[0]);
            raw[0] = port.ignored_pfc;
            log_.push_back(queue + " dcb ignore pfc " + std::to_string(port.ignored_pfc));
            return true;
        case DCB_UPDATED:
            ++port.dcb_updates;
            log_.push_back(queue + " dcb updated");
            return true;
        case LLDP_GET_MIB: {
            const uint8_t type = raw[0] & 3;
            // The partner is heard on bridge type 0 alone, and only while the agent runs;
            // otherwise the remote MIB is empty, which is a successful answer of length 0.
            const std::vector<uint8_t> remote =
                bridge == 0 && port.agent_running ? partner_mib(static_cast<size_t>(function) % PORTS)
                                                  : std::vector<uint8_t>{};
            const std::vector<uint8_t> &local = port.local_mib[bridge];
            if (type != MIB_LOCAL && type != MIB_REMOTE) {
                desc.retval = RC_EINVAL;
                return true;
            }
            // Both lengths are written before the size check, so a caller refused with ENOMEM can
            // read from the descriptor how large a buffer it needs.
            put16(2, static_cast<uint16_t>(local.size()));
            put16(4, static_cast<uint16_t>(remote.size()));
            const std::vector<uint8_t> &mib = type == MIB_LOCAL ? local : remote;
            if (mib.size() > buffer.size()) {
                desc.retval = RC_ENOMEM;
                return true;
            }
            // Zeroing from the end of the copy onwards clears whatever the caller had in the rest
            // of the buffer.
            std::fill(std::copy(mib.begin(), mib.end(), buffer.begin()), buffer.end(), uint8_t{0});
            write_buffer = true;
            log_.push_back(queue + " lldp get mib " + (type == MIB_LOCAL ? "local" : "remote") + " bridge " +
                           std::to_string(bridge));
            return true;
        }
        case LLDP_UPDATE_MIB:
            // The bit is inverted: set turns the change events off, clear turns them on.
            port.change_events = (raw[0] & 1) == 0;
            log_.push_back(queue + " lldp mib change events " + (port.change_events ? "on" : "off"));
            return true;
        case LLDP_ADD_TLV:
        case LLDP_DELETE_TLV: {
            std::vector<uint8_t> tlv;
            std::vector<uint8_t> &mib = port.local_mib[bridge];
            // A length of 0 or 1 passes `slice` but fails `one_tlv`, so `find_tlv` gets a complete
            // TLV to compare.
            if (!slice(0, p16(2), tlv) || !one_tlv(tlv)) {
                desc.retval = RC_EINVAL;
                return true;
            }
            const size_t at = find_tlv(mib, tlv);
            if (desc.opcode == LLDP_DELETE_TLV) {
                if (at == mib.size()) {
                    desc.retval = RC_ENOENT;
                    return true;
                }
                mib.erase(mib.begin() + static_cast<ptrdiff_t>(at),
                          mib.begin() + static_cast<ptrdiff_t>(at + tlv.size()));
                mib_changed("delete tlv");
                return true;
            }
            // Adding appends without looking at `at`, so a TLV already present is stored a second
            // time. With 505 bytes held, a 9-byte TLV would make 514 and is refused.
            if (mib.size() + tlv.size() > MIB_CAPACITY) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            mib.insert(mib.end(), tlv.begin(), tlv.end());
            mib_changed("add tlv");
            return true;
        }
        case LLDP_UPDATE_TLV: {
            std::vector<uint8_t> old_tlv, new_tlv;
            std::vector<uint8_t> &mib = port.local_mib[bridge];
            if (!slice(0, p16(2), old_tlv) || !slice(p16(4), p16(6), new_tlv) || !one_tlv(old_tlv) ||
                !one_tlv(new_tlv)) {
                desc.retval = RC_EINVAL;
                return true;
            }
            const size_t at = find_tlv(mib, old_tlv);
            if (at == mib.size()) {
                desc.retval = RC_ENOENT;
                return true;
            }
            // The check comes before the erase so that a refused update leaves the MIB as it was.
            // Replacing 9 bytes by 11 in a MIB of 510 gives exactly 512 and is accepted.
            if (mib.size() - old_tlv.size() + new_tlv.size() > MIB_CAPACITY) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            mib.erase(mib.begin() + static_cast<ptrdiff_t>(at), mib.begin() + static_cast<ptrdiff_t>(at + old_tlv.size()));
            // After the erase, `at` is the gap the old TLV left, so the new one keeps its place in
            // the order.
            mib.insert(mib.begin() + static_cast<ptrdiff_t>(at), new_tlv.begin(), new_tlv.end());
            mib_changed("update tlv");
            return true;
        }
        case LLDP_SET_LOCAL_MIB: {
            std::vector<uint8_t> mib;
            // A length of 0 is accepted and empties the local MIB of that bridge type.
            if ((raw[0] & 3) != MIB_LOCAL || !slice(0, p16(2), mib)) {
                desc.retval = RC_EINVAL;
                return true;
            }
            if (mib.size() > MIB_CAPACITY) {
                desc.retval = RC_ENOSPC;
                return true;
            }
            port.local_mib[bridge] = std::move(mib);
            log_.push_back(queue + " lldp set local mib bridge " + std::to_string(bridge) + " " +
                           std::to_string(port.local_mib[bridge].size()));
            return true;
        }
        case LLDP_STOP:
            port.agent_running = false;
            // Set anew on each stop, so a plain stop after a shutdown clears the shutdown mark.
            port.agent_shut_down = (raw[0] & 1) != 0;
            log_.push_back(queue + " lldp stop" + (port.agent_shut_down ? " shutdown" : ""));
            return true;
        case LLDP_START:
            if (raw[0] != 1) {
                desc.retval = RC_EINVAL;
                return true;
            }
            port.agent_running = true;
            port.agent_shut_down = false;
            log_.push_back(queue + " lldp start");
            return true;
        case LLDP_START_STOP_DCBX:
            if (raw[0] > 1) {
                desc.retval = RC_EINVAL;
                return true;
            }
            port.dcbx_running = raw[0] == 1;
            log_.push_back(queue + " dcbx " + (port.dcbx_running ? "start" : "stop"));
            return true;
        case GET_CEE_DCB_CFG:
            // The DCBX agent runs in IEEE mode: there is no CEE configuration to report.
            desc.retval = RC_ENOENT;
            return true;
        default: return false;
    }
}

}  // namespace sim
