/*
 * Plays the far end of a simulated link from a JSON description: it echoes frames, answers
 * diagnostic commands, runs either end of a counted frame test, acts as time-sync master or slave
 * and sends spanning-tree frames. The description is read completely into Settings before
 * configure() copies it into the peer and start() schedules the first timed actions. Those run
 * from the virtual clock through at(), and several schedule their own successor. Incoming frames
 * enter at receive(), which checks and strips the FCS before choosing the roles that handle them;
 * outgoing ones leave through send(), which adds it.
 */
#include "peers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "wire.h"

namespace sim {

namespace {

using json = nlohmann::json;

constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr MacAddress kPtpMulticast = {0x01, 0x1B, 0x19, 0x00, 0x00, 0x00};
constexpr MacAddress kBridgeGroup = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
constexpr char kCommandMarker[] = "TOSK COMMAND";  // 12 characters, no terminator on the wire
constexpr char kDiagnosticText[] = "ADAPTER DIAGNOSTIC";  // 18 characters
constexpr size_t kCommandBytes = 100, kCommandData = 70;
constexpr uint64_t kNsPerMs = 1'000'000, kNsPerUs = 1'000;

void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}
uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
void put_le(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// ---- the description ------------------------------------------------------------------------------------------

struct SpecError {
    // The text starts with the path inside the description, or with a colon when the whole of it
    // is meant, so a caller can put a name in front: configure() turns "[1].count: ..." into
    // "peer[1].count: ...".
    std::string text;
};

uint64_t number(const json &object, const char *key, const std::string &path, uint64_t low, uint64_t high) {
    // Callers check first that the key is present, because operator[] on a const object cannot
    // insert a missing key and has no defined result for one.
    const json &value = object[key];
    const bool ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    const uint64_t n = ok ? value.get<uint64_t>() : 0;
    if (!ok || n < low || n > high) {
        throw SpecError{path + "." + key + ": expected an integer from " + std::to_string(low) + " to " + std::to_string(high)};
    }
    return n;
}
int64_t signed_number(const json &object, const char *key, const std::string &path, int64_t limit) {
    const json &value = object[key];
    // A value held as unsigned is compared as unsigned, because one above INT64_MAX would turn
    // negative when read as int64_t and could pass the limit.
    const bool ok = value.is_number_integer() && (value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(limit)
                                                                             : value.get<int64_t>() >= -limit && value.get<int64_t>() <= limit);
    if (!ok) throw SpecError{path + "." + key + ": expected an integer from -" + std::to_string(limit) + " to " + std::to_string(limit)};
    return value.get<int64_t>();
}
bool flag(const json &object, const char *key, const std::string &path) {
    if (!object[key].is_boolean()) throw SpecError{path + "." + key + ": expected true or false"};
    return object[key].get<bool>();
}

MacAddress mac_of(const json &value, const std::string &path) {
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    MacAddress mac{};
    bool ok = text.size() == 17;
    for (size_t i = 0; ok && i < 6; ++i) {
        if (i < 5 && text[3 * i + 2] != ':') ok = false;
        unsigned byte = 0;
        for (size_t j = 0; ok && j < 2; ++j) {
            const char c = text[3 * i + j];
            if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
            byte = byte * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        mac[i] = static_cast<uint8_t>(byte);
    }
    if (!ok) throw SpecError{path + ": expected an address like \"02:50:45:45:52:01\""};
    return mac;
}

// The settings a description gives, read before a peer takes them.
struct Settings {
    MacAddress mac = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    bool up = true;
    uint32_t speeds = WIRE_ALL_SPEEDS;
    ScriptedPeer::Echo echo;
    ScriptedPeer::Commands commands;
    ScriptedPeer::BerReceiver ber_receiver;
    ScriptedPeer::BerTransmitter ber_transmitter;
    uint64_t transmit_count = 0, transmit_at_ns = 0;  // a transmitter that starts without a start command
    ScriptedPeer::PtpMaster ptp_master;
    ScriptedPeer::PtpSlave ptp_slave;
    ScriptedPeer::Bridge bridge;
};

// The keys special to each role. read_role() also takes role, mac, speeds and up for every role
// and rejects anything else, so a new key must be entered here as well as read there.
const std::map<std::string, std::set<std::string>> &role_keys() {
    static const std::map<std::string, std::set<std::string>> keys = {
        {"echo", {"answer_from", "answer_every", "answer_count", "swap"}},
        {"commands", {}},
        {"ber_receiver", {"count", "start_ms", "repeat_ms"}},
        {"ber_transmitter", {"size", "gap_ns", "count", "start_ms"}},
        {"ptp_master", {"offset_ns", "rate_ppb", "interval_us", "start_ms"}},
        {"ptp_slave", {"offset_ns", "rate_ppb", "interval_us", "adjust"}},
        {"bridge", {"at_ms", "every_ms"}},
    };
    return keys;
}

constexpr uint64_t kMaxMs = 3'600'000;  // an hour of virtual time
constexpr int64_t kMaxOffset = 1'000'000'000'000'000;

// Adds one role to the settings, so the roles of an array combine. The address, the link state and
// the speeds belong to the whole peer, and the last role that names one of them decides. A role
// given twice overwrites the keys it repeats, except that the bridge's listed times accumulate.
void read_role(const json &role, const std::string &path, Settings &s) {
    if (!role.is_object()) throw SpecError{path + ": expected an object"};
    if (!role.contains("role") || !role["role"].is_string()) {
        throw SpecError{path + ".role: expected one of echo, commands, ber_receiver, ber_transmitter, ptp_master, ptp_slave, bridge"};
    }
    const std::string name = role["role"].get<std::string>();
    const auto known = role_keys().find(name);
    if (known == role_keys().end()) throw SpecError{path + ".role: unknown role \"" + name + "\""};
    for (const auto &item : role.items()) {
        const std::string &key = item.key();
        if (key == "role" || key == "mac" || key == "speeds" || key == "up" || known->second.count(key) != 0) continue;
        throw SpecError{path + "." + key + ": unknown key of role \"" + name + "\""};
    }
    if (role.contains("mac")) s.mac = mac_of(role["mac"], path + ".mac");
    if (role.contains("up")) s.up = flag(role, "up", path);
    if (role.contains("speeds")) {
        const json &speeds = role["speeds"];
        if (!speeds.is_array()) throw SpecError{path + ".speeds: expected an array of speeds in Mb/s"};
        // The list replaces the default of all speeds instead of adding to it; an empty array
        // leaves the peer with none.
        s.speeds = 0;
        for (const json &speed : speeds) {
            const unsigned mbps = speed.is_number_unsigned() ? speed.get<unsigned>() : 0;
            const uint32_t bit = wire_speed_mask({mbps});
            if (bit == 0) throw SpecError{path + ".speeds: " + speed.dump() + " is no speed of 10, 100, 1000, 2500, 5000, 10000, 20000, 25000, 40000, 50000, 100000"};
            s.speeds |= bit;
        }
    }
    // Times in the description count from the clock's start value, not from zero or from the
    // moment of configure().
    const uint64_t start = Clock::START_NS;
    if (name == "echo") {
        s.echo.on = true;
        if (role.contains("answer_from")) s.echo.answer_from = number(role, "answer_from", path, 0, UINT32_MAX);
        if (role.contains("answer_every")) s.echo.answer_every = number(role, "answer_every", path, 1, UINT32_MAX);
        if (role.contains("answer_count")) s.echo.answer_count = number(role, "answer_count", path, 0, UINT32_MAX);
        if (role.contains("swap")) s.echo.swap = flag(role, "swap", path);
    } else if (name == "commands") {
        s.commands.on = true;
    } else if (name == "ber_receiver") {
        s.ber_receiver.on = true;
        if (role.contains("count")) s.ber_receiver.count = number(role, "count", path, 0, UINT32_MAX);
        s.ber_receiver.start_ns = start + (role.contains("start_ms") ? number(role, "start_ms", path, 0, kMaxMs) : 0) * kNsPerMs;
        if (role.contains("repeat_ms")) s.ber_receiver.repeat_ns = number(role, "repeat_ms", path, 0, kMaxMs) * kNsPerMs;
    } else if (name == "ber_transmitter") {
        s.ber_transmitter.on = true;
        if (role.contains("size")) s.ber_transmitter.size = static_cast<uint32_t>(number(role, "size", path, 60, 16384));
        if (role.contains("gap_ns")) s.ber_transmitter.gap_ns = number(role, "gap_ns", path, 0, kMaxMs * kNsPerMs);
        if (role.contains("count")) s.transmit_count = number(role, "count", path, 0, UINT32_MAX);
        s.transmit_at_ns = start + (role.contains("start_ms") ? number(role, "start_ms", path, 0, kMaxMs) : 0) * kNsPerMs;
    } else if (name == "ptp_master" || name == "ptp_slave") {
        PeerClock &clock = name == "ptp_master" ? s.ptp_master.clock : s.ptp_slave.clock;
        if (role.contains("offset_ns")) clock.offset_ns = signed_number(role, "offset_ns", path, kMaxOffset);
        if (role.contains("rate_ppb")) clock.rate_ppb = signed_number(role, "rate_ppb", path, 100'000'000);
        if (name == "ptp_master") {
            s.ptp_master.on = true;
            // Zero is refused because master_cycle() queues its successor one interval ahead and
            // would keep virtual time from moving on. The slave does accept 0, which puts no limit
            // on its requests.
            if (role.contains("interval_us")) s.ptp_master.interval_ns = number(role, "interval_us", path, 1, kMaxMs * 1000) * kNsPerUs;
            // Needs the interval read above, since without start_ms the first Sync waits one
            // interval: interval_us 500 puts it 500,000 ns after the clock's start, while start_ms
            // 0 puts it at the start itself.
            s.ptp_master.start_ns = start + (role.contains("start_ms") ? number(role, "start_ms", path, 0, kMaxMs) * kNsPerMs
                                                                       : s.ptp_master.interval_ns);
        } else {
            s.ptp_slave.on = true;
            if (role.contains("interval_us")) s.ptp_slave.interval_ns = number(role, "interval_us", path, 0, kMaxMs * 1000) * kNsPerUs;
            if (role.contains("adjust")) s.ptp_slave.adjust = flag(role, "adjust", path);
        }
    } else if (name == "bridge") {
        s.bridge.on = true;
        if (role.contains("at_ms")) {
            const json &times = role["at_ms"];
            if (!times.is_array()) throw SpecError{path + ".at_ms: expected an array of times in ms"};
            for (size_t i = 0; i < times.size(); ++i) {
                if (!times[i].is_number_unsigned() || times[i].get<uint64_t>() > kMaxMs) {
                    throw SpecError{path + ".at_ms[" + std::to_string(i) + "]: expected an integer from 0 to " + std::to_string(kMaxMs)};
                }
                s.bridge.at_ns.push_back(start + times[i].get<uint64_t>() * kNsPerMs);
            }
        }
        if (role.contains("every_ms")) s.bridge.every_ns = number(role, "every_ms", path, 1, kMaxMs) * kNsPerMs;
    }
}

Settings read_settings(const std::string &description) {
    json root;
    try {
        root = json::parse(description);
    } catch (const json::exception &error) {
        throw SpecError{": " + std::string(error.what())};
    }
    Settings settings;
    if (root.is_array()) {
        if (root.empty()) throw SpecError{": expected at least one role"};
        for (size_t i = 0; i < root.size(); ++i) {
            // Appended, not `"[" + std::to_string(i)`: g++ 12 at -O3 reports a false -Wrestrict overlap for that.
            std::string where = "[";
            where += std::to_string(i);
            where += ']';
            read_role(root[i], where, settings);
        }
    } else {
        read_role(root, "", settings);
    }
    return settings;
}

// The diagnostics frame the transmitter sends: the marker after four zero bytes, its length and number, then a
// counting pattern.
Frame diagnostic_frame(const MacAddress &source, uint32_t size, uint32_t number) {
    Frame frame(std::max<uint32_t>(size, 60), 0);
    std::memcpy(frame.data(), kBroadcast.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    put_be16(frame.data() + 12, 0x8887);
    std::memcpy(frame.data() + 18, kDiagnosticText, 18);
    // The length leaves out the 14-byte header: a frame of 1000 bytes gives 986. The FCS is not in
    // it either, as send() appends that later.
    put_be32(frame.data() + 36, static_cast<uint32_t>(frame.size() - 14));
    put_be32(frame.data() + 40, number);
    for (size_t i = 48; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i - 48);
    return frame;
}

// A configuration BPDU of an 802.3 frame with its LLC header.
Frame bpdu(const MacAddress &source) {
    Frame frame(60, 0);
    std::memcpy(frame.data(), kBridgeGroup.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    // This is an 802.3 length and not an EtherType: 3 bytes of LLC and 35 of BPDU. The bytes from
    // 52 on are padding up to 60.
    put_be16(frame.data() + 12, 3 + 35);
    frame[14] = 0x42;  // DSAP, SSAP: spanning tree
    frame[15] = 0x42;
    frame[16] = 0x03;
    // Protocol 0, version 0, type 0 (configuration), flags 0; root and bridge identifiers from our address.
    uint8_t *b = frame.data() + 17;
    b[5] = 0x80;  // root priority 32768
    std::memcpy(b + 7, source.data(), 6);
    b[17] = 0x80;  // bridge priority
    std::memcpy(b + 19, source.data(), 6);
    put_be16(b + 25, 0x8001);  // port
    put_be16(b + 29, 20 * 256);  // max age, hello time, forward delay in 1/256 s
    put_be16(b + 31, 2 * 256);
    put_be16(b + 33, 15 * 256);
    return frame;
}

}  // namespace

std::string check_peer_settings(const std::string &description) {
    try {
        read_settings(description);
    } catch (const SpecError &error) {
        return error.text;
    }
    return {};
}

Frame command_packet(const MacAddress &destination, const MacAddress &source, uint32_t code, const std::vector<uint8_t> &data) {
    Frame frame(kCommandBytes, 0);
    std::memcpy(frame.data(), destination.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    frame[12] = 0x64;  // 100, written least significant byte first as the diagnostics do
    std::memcpy(frame.data() + 14, kCommandMarker, 12);
    put_le(frame.data() + 26, code, 4);
    // Data past 70 bytes is cut off, and a shorter field stays padded with zeros. The empty case
    // is skipped because data() may be null then, which memcpy() does not allow even for a length
    // of 0.
    if (!data.empty()) std::memcpy(frame.data() + 30, data.data(), std::min(data.size(), kCommandData));
    return frame;
}

uint32_t command_code(const Frame &frame) {
    // Zero means no command, so a marked frame carrying code 0 is treated as an ordinary one. The
    // code ends at byte 30, hence the least size.
    if (frame.size() < 30 || std::memcmp(frame.data() + 14, kCommandMarker, 12) != 0) return 0;
    return static_cast<uint32_t>(le(frame.data() + 26, 4));
}

Frame ptp_frame(const MacAddress &source, uint8_t type, uint16_t sequence, uint64_t value) {
    // 14 bytes of Ethernet header, 34 of PTP, 20 of IPv4, 20 of TCP and 8 of value make 96.
    // parse_ptp() relies on the same layout, so both must change together.
    Frame frame(96, 0);
    uint8_t *f = frame.data();
    std::memcpy(f, kPtpMulticast.data(), 6);
    std::memcpy(f + 6, source.data(), 6);
    put_be16(f + 12, 0x88F7);
    uint8_t *ptp = f + 14;
    ptp[0] = type;
    ptp[1] = 2;  // PTP version 2
    put_be16(ptp + 2, 34);
    std::memcpy(ptp + 20, source.data(), 3);  // clock identity: the address with FF FE in the middle
    ptp[23] = 0xFF;
    ptp[24] = 0xFE;
    std::memcpy(ptp + 25, source.data() + 3, 3);
    put_be16(ptp + 28, 1);  // port number
    put_le(ptp + 30, sequence, 2);
    ptp[32] = type == PTP_SYNC ? 0 : type == PTP_DELAY_REQ ? 1 : type == PTP_FOLLOW_UP ? 2 : 3;
    uint8_t *ip = f + 48;
    ip[0] = 0x45;
    put_be16(ip + 2, 48);
    ip[8] = 64;
    ip[9] = 6;  // TCP
    put_be32(ip + 12, 0xC0A80A01);
    put_be32(ip + 16, 0xC0A80A02);
    // One's-complement sum over the IPv4 header, taken while its checksum field is still zero and
    // after the other fields are in place. The words add up to 0x21A89, the carry folds in to
    // 0x1A8B, and the complement 0xE574 is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += be16(ip + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put_be16(ip + 10, ~sum & 0xFFFF);
    uint8_t *tcp = f + 68;
    put_be16(tcp, 319);
    put_be16(tcp + 2, 319);
    tcp[12] = 0x50;
    put_be16(tcp + 14, 0xFFFF);
    put_le(f + 88, value, 8);
    return frame;
}

namespace {

// Where a time-sync frame's PTP header starts (after the Ethernet II header and a VLAN tag); 0: no time-sync frame.
size_t ptp_offset(const Frame &frame) {
    if (frame.size() < 14) return 0;
    size_t ptp = 14;
    // The type is looked for two bytes before the header, at 12 or, behind one VLAN tag, at 16. A
    // tagged frame too short for this keeps its outer type 0x8100 and so does not count as
    // time-sync.
    if (be16(frame.data() + 12) == 0x8100 && frame.size() >= 18) ptp = 18;
    return be16(frame.data() + ptp - 2) == 0x88F7 ? ptp : 0;
}

}  // namespace

bool parse_ptp(const Frame &frame, PtpMessage &message) {
    const size_t ptp = ptp_offset(frame);
    if (ptp == 0 || frame.size() < ptp + 34 + 20) return false;
    const size_t ip = ptp + 34;
    // Header lengths come from the frame in 4-byte words. In a frame from ptp_frame() the IP
    // header at 48 has 5 words, so TCP starts at 68, its own 5 words end at 88, and the value is
    // read there.
    size_t data = ip + 4u * (frame[ip] & 0x0F);
    if (frame.size() < data + 20) return false;
    if (frame[ip + 9] == 6) data += 4u * (frame[data + 12] >> 4);
    else if (frame[ip + 9] == 17) data += 8;
    if (frame.size() < data + 8) return false;
    // The message is filled only after the last length check, so a false result leaves the
    // caller's copy untouched.
    message.type = frame[ptp];
    message.sequence = static_cast<uint16_t>(le(frame.data() + ptp + 30, 2));
    message.value = le(frame.data() + data, 8);
    return true;
}

uint64_t PeerClock::at(uint64_t virtual_ns) const {
    constexpr int64_t kBillion = 1'000'000'000;
    const int64_t since = static_cast<int64_t>(virtual_ns) - static_cast<int64_t>(Clock::START_NS);
    // Whole seconds and the rest are scaled apart, because the plain product could overflow
    // int64_t: an hour of 3.6e12 ns at 1e8 ppb would make 3.6e20. For 2.5 s at 1000 ppb the parts
    // are 2000 and 500, a drift of 2500 ns.
    const int64_t drift = since / kBillion * rate_ppb + since % kBillion * rate_ppb / kBillion;
    const int64_t own = static_cast<int64_t>(virtual_ns) + offset_ns + drift;
    return own < 0 ? 0 : static_cast<uint64_t>(own);
}

// ---- the peer --------------------------------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(Clock &clock, std::function<void(Frame)> send) : clock_(clock), send_(std::move(send)) {}

// The queued actions hold this object's address, so they must be gone before it is.
ScriptedPeer::~ScriptedPeer() { cancel_all(); }

void ScriptedPeer::configure(const std::string &description) {
    // Everything is parsed into a local first, so a description that throws leaves the peer and
    // its queued actions as they were. Success replaces the role structures whole, including the
    // running counts kept in them.
    Settings s;
    try {
        s = read_settings(description);
    } catch (const SpecError &error) {
        throw std::invalid_argument("peer" + error.text);
    }
    mac = s.mac;
    up = s.up;
    speeds = s.speeds;
    echo = s.echo;
    commands = s.commands;
    ber_receiver = s.ber_receiver;
    ber_transmitter = s.ber_transmitter;
    ptp_master = s.ptp_master;
    ptp_slave = s.ptp_slave;
    bridge = s.bridge;
    start();
    // Has to come after start(), which cancels whatever is queued.
    if (s.transmit_count != 0) {
        const uint64_t count = s.transmit_count;
        at(s.transmit_at_ns, [this, count] { ber_transmit(count); });
    }
}

void ScriptedPeer::at(uint64_t when_ns, std::function<void()> action) {
    const uint64_t when = std::max(when_ns, clock_.now_ns());
    // The action needs its own id to leave events_, but the id exists only once schedule_at() has
    // returned, so a shared cell carries it over. This relies on schedule_at() not running the
    // action inside the call. The entry is removed before run(), so events_ lists only what is
    // still to come, even while run() queues more.
    auto id = std::make_shared<Clock::EventId>(0);
    *id = clock_.schedule_at(when, [this, id, run = std::move(action)] {
        events_.erase(*id);
        run();
    });
    events_[*id] = when;
}

void ScriptedPeer::cancel_all() {
    for (const auto &[id, when] : events_) clock_.cancel(id);
    events_.clear();
}

uint64_t ScriptedPeer::next_action_ns() const {
    uint64_t next = UINT64_MAX;
    for (const auto &[id, when] : events_) next = std::min(next, when);
    return next;
}

void ScriptedPeer::start() {
    cancel_all();
    // Only roles that act unasked are queued here. Echo, commands and the slave wait for a frame,
    // and the transmitter waits for a start command or for the count configure() was given.
    if (ber_receiver.on) at(ber_receiver.start_ns, [this] { ber_receiver_start(); });
    if (ptp_master.on) at(ptp_master.start_ns, [this] { master_cycle(); });
    if (bridge.on) {
        for (uint64_t when : bridge.at_ns) at(when, [this] { bridge_send(false); });
        if (bridge.every_ns != 0) at(Clock::START_NS + bridge.every_ns, [this] { bridge_send(true); });
    }
}

void ScriptedPeer::send(Frame frame) {
    append_fcs(frame);
    ++counters.sent;
    if (send_) send_(std::move(frame));
}

void ScriptedPeer::receive(const Frame &with_fcs, bool bad_fcs) {
    // A bad frame ends here: it raises the error counts but reaches no role and is not counted as
    // received.
    if (bad_fcs || !fcs_good(with_fcs)) {
        ++counters.crc_errors;
        if (ber_receiver.on) ++ber_receiver.crc_errors;
        return;
    }
    ++counters.received;
    const Frame frame(with_fcs.begin(), with_fcs.end() - std::min<size_t>(4, with_fcs.size()));
    const uint32_t code = command_code(frame);
    // Once a start command is out, every good frame counts, the stop command too, but start
    // commands do not. With a count of 5, four data frames and the stop complete the test, which
    // matches what ber_transmit_next() sends for 5.
    if (ber_receiver.on && ber_receiver.starts_sent != 0 && !ber_receiver.done && code != PEER_COMMAND_START_BER) {
        ++ber_receiver.counted;
        if (code == PEER_COMMAND_STOP) ber_receiver.stop_seen = true;
        if (code == PEER_COMMAND_STOP || ber_receiver.counted >= ber_receiver.count) ber_receiver.done = true;
    }
    if (code == PEER_COMMAND_START_BER && ber_transmitter.on && frame.size() >= 38) {
        ber_transmit(le(frame.data() + 30, 8));
    }
    if (code != 0 && commands.on) {
        on_command(frame, code);
        // Other commands, a start command among them, are recorded by on_command() and then go on
        // to the echo like ordinary frames.
        const bool handled = code == PEER_COMMAND_RESET || code == PEER_COMMAND_STOP ||
                             code == PEER_COMMAND_CLEAR_STATISTICS || code == PEER_COMMAND_IEEE_STATISTICS;
        if (handled) return;
    }
    // A time-sync frame is never echoed, whether or not it is long enough to carry a message the peer reads.
    if (ptp_offset(frame) != 0) {
        if (PtpMessage message; parse_ptp(frame, message)) on_ptp(message);
        return;
    }
    if (echo.on && !commands.stopped) echo_frame(frame);
}

void ScriptedPeer::receive_at(Frame frame, bool bad_fcs, uint64_t at_ns) {
    if (at_ns <= clock_.now_ns()) {
        receive(frame, bad_fcs);
        return;
    }
    at(at_ns, [this, held = std::move(frame), bad_fcs] { receive(held, bad_fcs); });
}

bool ScriptedPeer::echo_frame(const Frame &frame) {
    const uint64_t n = echo.seen++;
    // Frames are numbered from 0: with answer_from 2 and answer_every 3, frames 2, 5 and 8 are
    // answered until answer_count is reached. The comparison with answer_from must come first, as
    // the subtraction would wrap below it.
    if (n < echo.answer_from || (n - echo.answer_from) % echo.answer_every != 0 || echo.echoed >= echo.answer_count) {
        return false;
    }
    Frame answer = frame;
    if (echo.swap && answer.size() >= 12) {
        std::memcpy(answer.data(), frame.data() + 6, 6);
        std::memcpy(answer.data() + 6, mac.data(), 6);
    }
    ++echo.echoed;
    send(std::move(answer));
    return true;
}

void ScriptedPeer::on_command(const Frame &frame, uint32_t code) {
    Command command;
    command.code = code;
    std::memcpy(command.source.data(), frame.data() + 6, 6);
    command.data.assign(frame.begin() + std::min<size_t>(30, frame.size()), frame.begin() + std::min<size_t>(kCommandBytes, frame.size()));
    command.at_ns = clock_.now_ns();
    commands.seen.push_back(command);
    switch (code) {
        case PEER_COMMAND_RESET: ++commands.resets; break;
        case PEER_COMMAND_STOP: commands.stopped = true; break;
        case PEER_COMMAND_CLEAR_STATISTICS:
            ++commands.clears;
            // receive() has already counted this command, so that count is cleared too and the
            // next good frame is number 1.
            counters = Counters{};
            break;
        case PEER_COMMAND_IEEE_STATISTICS: {
            // The frames before this command: it counted itself already.
            std::vector<uint8_t> stats(48, 0);
            // With 10 good and 2 bad frames before it, this command makes the received count 11,
            // and the answer says 10, 2 and a total of 12. The count is at least 1 here because
            // receive() raises it before calling.
            put_le(stats.data(), counters.received - 1, 8);
            put_le(stats.data() + 8, counters.crc_errors, 8);
            put_le(stats.data() + 40, counters.received - 1 + counters.crc_errors, 8);
            send(command_packet(command.source, mac, PEER_COMMAND_IEEE_STATISTICS, stats));
            break;
        }
        default: break;
    }
}

void ScriptedPeer::ber_send_start() {
    std::vector<uint8_t> count(8);
    put_le(count.data(), ber_receiver.count, 8);
    ++ber_receiver.starts_sent;
    send(command_packet(kBroadcast, mac, PEER_COMMAND_START_BER, count));
}

void ScriptedPeer::ber_receiver_start() {
    // The repetition ends itself: once a frame has been counted or the test is done, no start
    // command is sent and no further event is queued.
    if (!ber_receiver.on || ber_receiver.counted != 0 || ber_receiver.done) return;
    ber_send_start();
    if (ber_receiver.repeat_ns != 0) at(clock_.now_ns() + ber_receiver.repeat_ns, [this] { ber_receiver_start(); });
}

void ScriptedPeer::ber_transmit(uint64_t count) {
    ber_transmitter.asked = count;
    ber_transmitter.data_sent = 0;
    ber_transmitter.stop_sent = false;
    at(clock_.now_ns() + ber_transmitter.gap_ns, [this] { ber_transmit_next(); });
}

void ScriptedPeer::ber_transmit_next() {
    BerTransmitter &t = ber_transmitter;
    // The stop command is the last of the frames asked for: 5 means data frames 0 to 3 and then
    // the stop. Both 0 and 1 give just the stop, and the first test keeps 0 - 1 from wrapping.
    if (t.asked > 1 && t.data_sent < t.asked - 1) {
        send(diagnostic_frame(mac, t.size, static_cast<uint32_t>(t.data_sent)));
        ++t.data_sent;
        at(clock_.now_ns() + t.gap_ns, [this] { ber_transmit_next(); });
        return;
    }
    t.stop_sent = true;
    send(command_packet(kBroadcast, mac, PEER_COMMAND_STOP));
}

void ScriptedPeer::master_cycle() {
    PtpMaster &m = ptp_master;
    ++m.sequence;
    const uint64_t t1 = m.clock.at(clock_.now_ns());
    send(ptp_frame(mac, PTP_SYNC, m.sequence, 0));
    ++m.sync_sent;
    send(ptp_frame(mac, PTP_FOLLOW_UP, m.sequence, t1));
    ++m.follow_up_sent;
    at(clock_.now_ns() + m.interval_ns, [this] { master_cycle(); });
}

void ScriptedPeer::bridge_send(bool periodic) {
    ++bridge.sent;
    send(bpdu(mac));
    // Only the periodic series queues a successor; the single times from the list would otherwise
    // each start a series of their own.
    if (periodic) at(clock_.now_ns() + bridge.every_ns, [this] { bridge_send(true); });
}

void ScriptedPeer::on_ptp(const PtpMessage &message) {
    const uint64_t now = clock_.now_ns();
    // There is no return after the master's part, so a peer with both roles on gives the message
    // to the slave as well.
    if (ptp_master.on && message.type == PTP_DELAY_REQ) {
        ++ptp_master.delay_req_received;
        send(ptp_frame(mac, PTP_DELAY_RESP, message.sequence, ptp_master.clock.at(now)));
        ++ptp_master.delay_resp_sent;
    }
    if (!ptp_slave.on) return;
    PtpSlave &s = ptp_slave;
    switch (message.type) {
        case PTP_SYNC:
            ++s.sync_received;
            s.sequence = message.sequence;
            s.t2 = s.clock.at(now);
            // Zero marks a time not yet taken. Clearing the later three at each Sync keeps an
            // unfinished exchange from mixing its times with the new one.
            s.t1 = s.t3 = s.t4 = 0;
            break;
        case PTP_FOLLOW_UP:
            if (message.sequence != s.sequence || s.t2 == 0) break;
            ++s.follow_up_received;
            s.t1 = message.value;
            // Inside the interval no request is sent and t3 stays 0, so this exchange ends here. A
            // last_request_ns of 0 means none was sent yet.
            if (s.interval_ns != 0 && s.last_request_ns != 0 && now - s.last_request_ns < s.interval_ns) break;
            s.last_request_ns = now;
            s.t3 = s.clock.at(now);
            send(ptp_frame(mac, PTP_DELAY_REQ, s.sequence, 0));
            ++s.delay_req_sent;
            break;
        case PTP_DELAY_RESP: {
            if (message.sequence != s.sequence || s.t3 == 0) break;
            ++s.delay_resp_received;
            s.t4 = message.value;
            // One difference holds the path delay plus the clock offset, the other the delay minus
            // it. With t1 1000, t2 1600, t3 2000 and t4 2400 they are 600 and 400, so the delay is
            // 500 and this clock is 100 ahead. The cast of the unsigned difference gives a
            // negative number when the later stamp is the smaller one.
            const int64_t there = static_cast<int64_t>(s.t2 - s.t1), back = static_cast<int64_t>(s.t4 - s.t3);
            s.mean_path_delay_ns = (there + back) / 2;
            s.offset_ns = (there - back) / 2;
            if (s.adjust) {
                // Corrects the offset only; a rate error stays and builds up again until the next
                // exchange.
                s.clock.offset_ns -= s.offset_ns;
                ++s.adjustments;
            }
            break;
        }
        default: break;
    }
}

}  // namespace sim
