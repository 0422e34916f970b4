// The kernel driver behind /dev/vek: module state, reference count, and its requests.
//
// A request record is { UINT64 function id; UINT32 block size; UINT32 padding; block[size] }. Requests are
// dispatched by (request number, function id) to handlers, which answer in the block in place. Device models
// add their own handlers with on() (or register_driver_handler() for the current machine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine.h"

namespace sim {

class Platform;

// Answers one request in `block`; returns 0, or the errno the request fails with.
using DriverHandler = std::function<int(std::span<std::byte> block)>;

// Reads or writes a value at `offset` of a block; false when the block is too small.
template <typename T>
bool block_get(std::span<const std::byte> block, size_t offset, T &value) {
    if (block.size() < offset + sizeof(T)) return false;
    std::memcpy(&value, block.data() + offset, sizeof(T));
    return true;
}
template <typename T>
bool block_put(std::span<std::byte> block, size_t offset, const T &value) {
    if (block.size() < offset + sizeof(T)) return false;
    std::memcpy(block.data() + offset, &value, sizeof(T));
    return true;
}

class Driver {
public:
    static constexpr const char *MODULE_NAME = "oxjlinux";

    Driver(Platform &platform, const MachineConfig &config);
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    DriverState state() const { return state_; }
    bool loaded() const { return state_ == DriverState::Loaded; }
    DriverLoader loader() const { return loader_; }
    unsigned major() const { return major_; }
    const std::string &version() const { return version_; }
    uint32_t references() const { return references_; }
    uint32_t run_domain() const { return run_domain_; }
    const std::vector<std::pair<unsigned long, uint64_t>> &requests() const { return requests_; }
    const std::vector<unsigned> &delete_module_flags() const { return delete_flags_; }

    // Registers (or replaces) the handler of a request.
    void on(unsigned long request, uint64_t function, DriverHandler handler);

    // Module loading: a loadable module becomes loaded and its major appears in /proc/devices.
    void load();

    // The seam calls that reach the driver.
    int ioctl(unsigned long request, void *argument);
    int delete_module(const char *name, unsigned flags);

private:
    void register_device();

    Platform &platform_;
    DriverState state_;
    DriverLoader loader_;
    unsigned major_;
    std::string version_;
    uint32_t references_;
    uint32_t run_domain_;
    bool map_memory_;
    std::map<std::pair<unsigned long, uint64_t>, DriverHandler> handlers_;
    std::vector<std::pair<unsigned long, uint64_t>> requests_;
    std::vector<unsigned> delete_flags_;
};

// Registers a handler with the driver of the current machine (until the next machine is loaded).
void register_driver_handler(unsigned long request, uint64_t function, DriverHandler handler);

}  // namespace sim
