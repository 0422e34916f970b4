#include "wire.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

std::map<std::string, Wire *> &wires() {
    static std::map<std::string, Wire *> all;
    return all;
}

void put(std::FILE *file, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
}

}  // namespace

Wire::Wire(std::string location, std::string mode, std::string capture_path, std::function<uint64_t()> now_ns)
    : location_(std::move(location)), mode_(std::move(mode)), capture_path_(std::move(capture_path)),
      now_ns_(std::move(now_ns)) {
    wires()[location_] = this;
    if (!capture_path_.empty()) {
        if (std::FILE *file = std::fopen(capture_path_.c_str(), "wb")) {
            put(file, 0xA1B2C3D4, 4);  // pcap, microseconds
            put(file, 2, 2);
            put(file, 4, 2);
            put(file, 0, 4);
            put(file, 0, 4);
            put(file, 65535, 4);
            put(file, 1, 4);  // Ethernet
            std::fclose(file);
        }
    }
}

Wire::~Wire() {
    auto it = wires().find(location_);
    if (it != wires().end() && it->second == this) wires().erase(it);
}

void Wire::write_capture(const Frame &frame) {
    if (capture_path_.empty()) return;
    std::FILE *file = std::fopen(capture_path_.c_str(), "ab");
    if (file == nullptr) return;
    const uint64_t now = now_ns_ ? now_ns_() : 0;
    const uint32_t length = static_cast<uint32_t>(frame.size() >= 4 ? frame.size() - 4 : frame.size());
    put(file, static_cast<uint32_t>(now / 1000000000), 4);
    put(file, static_cast<uint32_t>(now / 1000 % 1000000), 4);
    put(file, length, 4);
    put(file, length, 4);
    std::fwrite(frame.data(), 1, length, file);
    std::fclose(file);
}

void Wire::send(const Frame &frame) {
    write_capture(frame);
    if (mode_ == "capture") {
        captured_.push_back(frame);
    } else if (mode_ == "plug") {
        if (receiver_) receiver_(frame, false);
    } else if (Wire *peer = wire_at(mode_)) {
        if (peer->receiver_) peer->receiver_(frame, false);
    }
}

void Wire::inject(Frame frame, bool bad_fcs) {
    append_fcs(frame);
    if (receiver_) receiver_(std::move(frame), bad_fcs);
}

Wire *wire_at(const std::string &location) {
    auto it = wires().find(location);
    return it == wires().end() ? nullptr : it->second;
}

namespace {
Wire &located(const std::string &location) {
    Wire *wire = wire_at(location);
    if (wire == nullptr) throw std::out_of_range(location + " has no wire");
    return *wire;
}
}  // namespace

std::vector<Frame> wire_captured(const std::string &location) {
    std::vector<Frame> frames;
    for (const Frame &frame : located(location).captured()) {
        frames.emplace_back(frame.begin(), frame.size() >= 4 ? frame.end() - 4 : frame.end());
    }
    return frames;
}

void wire_clear(const std::string &location) { located(location).clear(); }

void wire_inject(const std::string &location, const Frame &frame, bool bad_fcs) { located(location).inject(frame, bad_fcs); }

}  // namespace sim
