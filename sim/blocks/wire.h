// The wire behind a network function: where the frames it sends go and where the frames it receives come from.
// A wire captures (frames are kept for the test to read, nothing arrives unless injected), is a loopback plug
// (every frame comes back) or a cable to another function's wire (frames cross to it). Each function's wire is
// found by its location; a capture file, when named, gets every frame sent in pcap format.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ring_engine.h"

namespace sim {

class Wire {
public:
    // `mode`: "capture", "plug" or another function's location (a cable to it).
    Wire(std::string location, std::string mode, std::string capture_path, std::function<uint64_t()> now_ns);
    ~Wire();
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    // The port's receiver: frames arriving from the wire (with their FCS), and whether the FCS was damaged.
    void attach(std::function<void(Frame, bool)> receiver) { receiver_ = std::move(receiver); }
    // A frame leaving the port (with its FCS).
    void send(const Frame &frame);
    // A frame arriving at the port from outside (the FCS is appended; `bad_fcs` damages it).
    void inject(Frame frame, bool bad_fcs = false);
    // The frames sent while capturing (with their FCS), oldest first.
    const std::vector<Frame> &captured() const { return captured_; }
    void clear() { captured_.clear(); }

private:
    void write_capture(const Frame &frame);

    std::string location_, mode_, capture_path_;
    std::function<uint64_t()> now_ns_;
    std::function<void(Frame, bool)> receiver_;
    std::vector<Frame> captured_;
};

// The wire of the function at `location` (lower-case "ssss:bb:dd.f"), or null.
Wire *wire_at(const std::string &location);
// The frames the function sent into its capturing wire, without their FCS.
std::vector<Frame> wire_captured(const std::string &location);
void wire_clear(const std::string &location);
// A frame arriving at the function's port (`frame` without FCS).
void wire_inject(const std::string &location, const Frame &frame, bool bad_fcs = false);

}  // namespace sim
