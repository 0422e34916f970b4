// The kernel driver behind /dev/vek: module state, reference count, and its requests.
//
// A request record is { UINT64 function id; UINT32 block size; UINT32 padding; block[size] }. Requests are
// dispatched by (request number, function id) to handlers, which answer in the block in place. Device models
// add their own handlers with on() (or register_driver_handler() for the current machine).
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "event_runs.h"
#include "machine.h"

namespace sim {

class Platform;

// Answers one request in `block`; returns 0, or the errno the request fails with.
using DriverHandler = std::function<int(std::span<std::byte> block)>;
// The same as a plain function called with a context, for the requests a probing scan sends by the million.
using DirectDriverHandler = int (*)(void *context, std::span<std::byte> block);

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
    // The requests received, in order, except the high-volume configuration reads (0x802 fn 4, 0x804 fn 12),
    // which are only counted; the log keeps the first MAX_LOGGED.
    static constexpr size_t MAX_LOGGED = 1'000'000;
    std::vector<std::pair<unsigned long, uint64_t>> requests() const;
    // Every request received, counted by (request, function id).
    uint64_t request_count(unsigned long request, uint64_t function) const;
    const std::vector<unsigned> &delete_module_flags() const { return delete_flags_; }

    // Registers (or replaces) the handler of a request.
    void on(unsigned long request, uint64_t function, DriverHandler handler);
    // The same with a plain function, called with `context`.
    void on(unsigned long request, uint64_t function, DirectDriverHandler handler, void *context);
    // The same with a lambda, kept as it is: a request reaches its body in one call, without std::function's.
    template <typename Handler>
        requires(!std::is_same_v<std::decay_t<Handler>, DriverHandler> &&
                 std::is_invocable_r_v<int, std::decay_t<Handler> &, std::span<std::byte>>)
    void on(unsigned long request, uint64_t function, Handler &&handler) {
        using Stored = std::decay_t<Handler>;
        auto owned = std::make_shared<Stored>(std::forward<Handler>(handler));
        Stored *stored = owned.get();
        lambdas_owned_.push_back(std::move(owned));
        Slot &entry = slot_for(request, function);
        entry.call = [](void *context, std::span<std::byte> block) -> int { return (*static_cast<Stored *>(context))(block); };
        entry.answer = [](const Slot &slot, std::span<std::byte> block) -> int {
            return seam_result((*static_cast<Stored *>(slot.context))(block));
        };
        entry.context = stored;
    }

    // Module loading: a loadable module becomes loaded and its major appears in /proc/devices.
    void load();

    // The seam calls that reach the driver.
    int ioctl(unsigned long request, void *argument);
    // ioctl() as the device node calls it (`driver` is the Driver): a configuration read of a probing scan goes
    // straight to its handler, everything else through ioctl().
    static int dispatch(void *driver, unsigned long request, void *argument);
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
    // Handlers of the four requests with function ids below FAST_IDS sit in a table; the rest in the map.
    static constexpr unsigned long FIRST_REQUEST = 0x801, REQUESTS = 4;
    static constexpr uint64_t FAST_IDS = 64;
    struct Slot;
    // A handler's answer as the seam returns it: 0, or -1 with errno set.
    using SeamAnswer = int (*)(const Slot &slot, std::span<std::byte> block);
    // The answer of a slot from its `call`.
    static int answer_direct(const Slot &slot, std::span<std::byte> block);
    static int seam_result(int error) {
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
    // What a request of a slot adds to the log and the trace.
    enum class Noted : uint8_t {
        Named,    // its log entry and trace event as found on its first use
        Unnamed,  // not yet used: named on its first use (note_request())
        Quiet,    // counted only: neither logged nor traced
    };
    struct Slot {
        // The handler: a plain function and its context, or a call of one of handlers_owned_ (the context).
        DirectDriverHandler call = nullptr;
        // The same answered as the seam returns it (set with `call`).
        SeamAnswer answer = nullptr;
        void *context = nullptr;
        uint64_t count = 0;
        Noted noted = Noted::Unnamed;
        // The request's entry in the log's table of kinds and its trace event's name, found on its first use.
        uint32_t kind = NO_ID;
        uint32_t trace = NO_ID;
        unsigned long request = 0;
        uint64_t function = 0;
    };
    static constexpr uint32_t NO_ID = UINT32_MAX;
    Slot &slot_for(unsigned long request, uint64_t function);
    Slot *slot(unsigned long request, uint64_t function) {
        if (request - FIRST_REQUEST < REQUESTS && function < FAST_IDS) return &fast_[request - FIRST_REQUEST][function];
        return slow_slot(request, function);
    }
    Slot *slow_slot(unsigned long request, uint64_t function);
    // Counts a request nobody answers, and logs and traces a request that is not quiet.
    void note_request(Slot *entry, unsigned long request, uint64_t function);
    // dispatch() for a request whose log entry or trace event is more than a step of their runs: adds what it
    // has not (`logged`: the log has it or is full; `traced`: the trace has it), then answers.
    [[gnu::noinline]] int note_and_answer(Slot &entry, bool logged, bool traced, std::span<std::byte> block);
    std::array<std::array<Slot, FAST_IDS>, REQUESTS> fast_{};
    std::map<std::pair<unsigned long, uint64_t>, Slot> handlers_;
    std::map<std::pair<unsigned long, uint64_t>, Slot> unhandled_;  // requests nobody answers: counts only
    // Every handler ever registered, replaced ones too: a handler may replace others (even itself) while it
    // runs, so none is destroyed before the machine is, and a request calls its handler without a copy.
    std::vector<std::unique_ptr<DriverHandler>> handlers_owned_;
    std::vector<std::shared_ptr<void>> lambdas_owned_;  // the same for lambdas kept as they are
    // The log (at most MAX_LOGGED requests): each request named by its index in kinds_, the indexes as runs.
    std::vector<std::pair<unsigned long, uint64_t>> kinds_;
    EventRuns logged_runs_;
    uint64_t logged_ = 0;  // requests in the log
    bool keep_log_ = true;  // the machine's "keep_trace": false keeps no log (the counts stay)
    std::vector<unsigned> delete_flags_;
};

// Registers a handler with the driver of the current machine (until the next machine is loaded).
void register_driver_handler(unsigned long request, uint64_t function, DriverHandler handler);

}  // namespace sim
