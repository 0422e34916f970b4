// Scripted peers: the far host at the other end of a function's wire, played by the simulator in the same
// process. A peer takes any set of roles: an echo responder (which may answer only some frames), a command
// answerer (the 100-byte command packets of the diagnostics hosts), the smart bit-error-rate receiver and
// transmitter, a PTP master or slave with a clock of its own (offset, rate, interval), and a bridge that sends
// spanning-tree frames to 01:80:C2:00:00:00 at set times. The machine file describes it (the function's
// "wire": {"peer": ...}, sim/README.md); tests reach it with sim::wire_peer(location) and may change every
// setting below or act through the calls.
//
// Frames reach the peer with their FCS: one with a bad FCS only counts as a CRC error. What it sends leaves
// with an FCS and crosses the wire's delay. Times are virtual; a timed role acts through the machine's clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "block_hooks.h"
#include "clock.h"
#include "ring_engine.h"

namespace sim {

// check_peer_settings, the machine parser's check of a peer description: declared in block_hooks.h.

// The command packets of the diagnostics hosts: 100 bytes, the marker "TOSK COMMAND" at bytes 14-25, the code
// (little-endian) at 26-29, up to 70 data bytes from 30.
inline constexpr uint32_t PEER_COMMAND_RESET = 1;
inline constexpr uint32_t PEER_COMMAND_STOP = 3;
inline constexpr uint32_t PEER_COMMAND_CLEAR_STATISTICS = 4;
inline constexpr uint32_t PEER_COMMAND_START_BER = 5;
inline constexpr uint32_t PEER_COMMAND_IEEE_STATISTICS = 6;
using MacAddress = std::array<uint8_t, 6>;
// The command packet (without FCS) from `source` to `destination` with `code` and `data` (at most 70 bytes).
Frame command_packet(const MacAddress &destination, const MacAddress &source, uint32_t code,
                     const std::vector<uint8_t> &data = {});
// The code of a command packet, 0 for any other frame (or one shorter than 30 bytes).
uint32_t command_code(const Frame &frame);

// PTP version 2 message types and the frames of the time-sync exchange: Ethernet II (0x88F7), the 34-byte PTP
// header (byte 0 the message type, bytes 30-31 the sequence id least significant byte first, as the diagnostics
// send it), IPv4 and TCP headers of 20 bytes each, then the 8-byte time value, little-endian.
inline constexpr uint8_t PTP_SYNC = 0, PTP_DELAY_REQ = 1, PTP_FOLLOW_UP = 8, PTP_DELAY_RESP = 9;
Frame ptp_frame(const MacAddress &source, uint8_t type, uint16_t sequence, uint64_t value);
// A time-sync frame read back: false when the frame is none (or too short for its headers and value).
struct PtpMessage {
    uint8_t type = 0;
    uint16_t sequence = 0;
    uint64_t value = 0;
};
bool parse_ptp(const Frame &frame, PtpMessage &message);

// A clock of the peer's own: virtual time plus an offset, running fast or slow by `rate_ppb` parts per billion
// counted from the machine's start.
struct PeerClock {
    int64_t offset_ns = 0;
    int64_t rate_ppb = 0;
    uint64_t at(uint64_t virtual_ns) const;
};

class ScriptedPeer {
public:
    // `send` takes every frame the peer sends (with its FCS) towards the function.
    ScriptedPeer(Clock &clock, std::function<void(Frame)> send);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // Takes the roles and settings of a description that check_peer_settings accepts, and starts the timed roles.
    void configure(const std::string &description);

    // ---- the peer as a station
    MacAddress mac = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    bool up = true;          // its port is on
    uint32_t speeds = 0x7FF;  // the speeds it advertises (a mask of sim::WIRE_SPEEDS, wire.h)
    struct Counters {
        uint64_t received = 0;    // frames with a good FCS
        uint64_t crc_errors = 0;  // frames with a bad one (not looked at further)
        uint64_t sent = 0;
    };
    Counters counters;

    // A frame from the function reaching the peer (with its FCS).
    void receive(const Frame &frame, bool bad_fcs);
    // The same at virtual time `at_ns` (at once when that is not later than now).
    void receive_at(Frame frame, bool bad_fcs, uint64_t at_ns);
    // The next virtual time a timed role acts, UINT64_MAX when none waits.
    uint64_t next_action_ns() const;
    // Sends a frame (without FCS) to the function now.
    void send(Frame frame);

    // ---- echo responder: sends back the frames it receives (not time-sync frames, nor command packets while
    // the command answerer is on), the addresses swapped (its own as the source). Of the frames it could echo,
    // numbered from 0, it answers number answer_from and every answer_every-th after it, at most answer_count.
    struct Echo {
        bool on = false;
        uint64_t answer_from = 0;
        uint64_t answer_every = 1;
        uint64_t answer_count = UINT64_MAX;
        bool swap = true;
        uint64_t seen = 0, echoed = 0;
    };
    Echo echo;

    // ---- command answerer: keeps every command packet it receives; a stop command ends the echo, code 4 clears
    // the counters, code 6 is answered with code 6 and six little-endian UINT64 (good frames received before it,
    // CRC errors, missed 0, expected 0, receive errors 0, all frames) to the sender's address (bytes 6-11).
    // Other codes are kept, and echoed while the echo is on.
    struct Command {
        uint32_t code = 0;
        MacAddress source{};
        std::vector<uint8_t> data;  // bytes 30-99
        uint64_t at_ns = 0;
    };
    struct Commands {
        bool on = false;
        std::vector<Command> seen;
        uint64_t resets = 0, clears = 0;
        bool stopped = false;
    };
    Commands commands;

    // ---- smart bit-error-rate receiver: at start_ns (and every repeat_ns after, until a data frame came) it
    // broadcasts the start command with the UINT64 `count`; then it counts every frame, the stop command
    // included, until `count` is reached or the stop command came. CRC errors are counted apart.
    struct BerReceiver {
        bool on = false;
        uint64_t count = 100;
        uint64_t start_ns = 0;   // virtual time of the first start command
        uint64_t repeat_ns = 0;  // 0: sent once
        uint64_t counted = 0, crc_errors = 0, starts_sent = 0;
        bool stop_seen = false, done = false;
    };
    BerReceiver ber_receiver;
    void ber_send_start();  // the start command now

    // ---- smart bit-error-rate transmitter: a start command asking for N makes it broadcast N - 1 data frames
    // (diagnostics frames of `size` bytes without FCS, gap_ns apart, the first gap_ns after the command) and then
    // the stop command; N of 1 (or 0) sends only the stop command.
    struct BerTransmitter {
        bool on = false;
        uint32_t size = 1008;
        uint64_t gap_ns = 10'000;
        uint64_t asked = 0, data_sent = 0;
        bool stop_sent = false;
    };
    BerTransmitter ber_transmitter;
    void ber_transmit(uint64_t count);  // as if a start command asked for `count`

    // ---- PTP master: every interval_ns of virtual time (the first at start_ns) a Sync with the next sequence id
    // and its Follow_Up carrying T1, the master's clock as the Sync left; every Delay_Req is answered with a
    // Delay_Resp of the same id carrying T4, the master's clock as it arrived.
    struct PtpMaster {
        bool on = false;
        PeerClock clock;
        uint64_t interval_ns = 1'000'000'000;
        uint64_t start_ns = 0;
        uint16_t sequence = 0;
        uint64_t sync_sent = 0, follow_up_sent = 0, delay_req_received = 0, delay_resp_sent = 0;
    };
    PtpMaster ptp_master;

    // ---- PTP slave: a Sync gives T2 (its clock as it arrived), the Follow_Up of the same id T1; then it sends a
    // Delay_Req (at most one per interval_ns; 0: after every Follow_Up), T3 its clock as it left, and the
    // Delay_Resp of that id gives T4. With all four it computes the mean path delay ((T2 - T1) + (T4 - T3)) / 2
    // and its offset ((T2 - T1) - (T4 - T3)) / 2 from the master, and with `adjust` takes the offset off its clock.
    struct PtpSlave {
        bool on = false;
        PeerClock clock;
        uint64_t interval_ns = 0;
        bool adjust = true;
        uint16_t sequence = 0;
        uint64_t t1 = 0, t2 = 0, t3 = 0, t4 = 0;
        int64_t mean_path_delay_ns = 0, offset_ns = 0;
        uint64_t sync_received = 0, follow_up_received = 0, delay_req_sent = 0, delay_resp_received = 0;
        uint64_t adjustments = 0;
        uint64_t last_request_ns = 0;
    };
    PtpSlave ptp_slave;

    // ---- bridge: a configuration BPDU to 01:80:C2:00:00:00 at each of at_ns and every every_ns from the start.
    struct Bridge {
        bool on = false;
        std::vector<uint64_t> at_ns;
        uint64_t every_ns = 0;
        uint64_t sent = 0;
    };
    Bridge bridge;

    // Schedules the timed roles as their settings now stand (configure calls it; call it again after changing
    // a timed setting from a test). Earlier plans are dropped.
    void start();

private:
    void at(uint64_t when_ns, std::function<void()> action);
    void cancel_all();
    void master_cycle();
    void bridge_send(bool periodic);
    void ber_receiver_start();
    void ber_transmit_next();
    void on_command(const Frame &frame, uint32_t code);
    void on_ptp(const PtpMessage &message);
    bool echo_frame(const Frame &frame);

    Clock &clock_;
    std::function<void(Frame)> send_;
    std::map<Clock::EventId, uint64_t> events_;  // pending actions and their times
};

}  // namespace sim
