// The path every driver request takes, from the seam to the driver's answer, and the answer of the probing scan's
// configuration read: a listing sends millions of those. A sanitizer build that compiles the simulator compiles
// this file without the sanitizers' checks (sim/CMakeLists.txt): on these few table lookups they cost more than
// the rest of a test program's run. The file reads and writes only the simulator's own tables and the request
// block the library hands in; the library's side of every request keeps its checks.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driver.h"
#include "pcibus.h"
#include "platform.h"
#include "request_block.h"
#include "vekcodes.h"
#include "vekioctl.h"
#include "veksys.h"

namespace veksys {

int ioctl(int fd, unsigned long request, void *argument) {
    sim::Platform *machine = sim::detail::current_platform;
    if (machine == nullptr) [[unlikely]] return sim::detail::ioctl_loading(fd, request, argument);
    machine->clock.note_call();
    return machine->vfs.ioctl(fd, request, argument);
}

}  // namespace veksys

namespace sim {

// What ioctl() does, for a request of the fast table that has a handler while the driver is loaded: count, log
// and trace, answer. Each step of the log's and the trace's runs is taken here; anything more (a run's block
// ending, a new run, the trace file, the first use) in note_and_answer(). Both end in the answer's call, so this
// keeps nothing across a call.
int Driver::dispatch(void *driver, unsigned long request, void *argument) {
    Driver &self = *static_cast<Driver *>(driver);
    if (argument == nullptr || request - FIRST_REQUEST >= REQUESTS) [[unlikely]] return self.ioctl(request, argument);
    uint64_t function_id = 0;
    std::memcpy(&function_id, argument, sizeof function_id);
    if (function_id >= FAST_IDS) [[unlikely]] return self.ioctl(request, argument);
    Slot &entry = self.fast_[request - FIRST_REQUEST][function_id];
    if (entry.answer == nullptr || !self.loaded()) [[unlikely]] return self.ioctl(request, argument);
    uint32_t size = 0;
    std::memcpy(&size, static_cast<const std::byte *>(argument) + offsetof(VEK_IOCTL_HEADER, Size), sizeof size);
    const std::span<std::byte> block(static_cast<std::byte *>(argument) + sizeof(VEK_IOCTL_HEADER), size);
    ++entry.count;
    if (entry.noted != Noted::Quiet) {
        bool logged = false, traced = false;
        if (entry.noted == Noted::Named) [[likely]] {
            logged = !self.keep_log_ || self.logged_ >= MAX_LOGGED;
            if (!logged && self.logged_runs_.step(entry.kind)) {
                logged = true;
                ++self.logged_;
            }
            traced = self.platform_.trace_step(entry.trace);
        }
        if (!logged || !traced) [[unlikely]] return self.note_and_answer(entry, logged, traced, block);
    }
    return entry.answer(entry, block);
}

int Driver::answer_direct(const Slot &slot, std::span<std::byte> block) {
    return seam_result(slot.call(slot.context, block));
}

int PciSystem::answer_config_read(void *context, std::span<std::byte> block) {
    using request_block::put;
    if (block.size() < 32) return EINVAL;
    const uint8_t *location = reinterpret_cast<const uint8_t *>(block.data() + 8);
    PciFunction *function = static_cast<PciSystem *>(context)->find(location[3], location[0], location[1]);
    const uint32_t index = request_block::get<uint32_t>(block, 24);
    if (function == nullptr) {
        put<uint32_t>(block, 0, VEK_NOT_VALID_PCI_SLOT);
        put<uint32_t>(block, 28, 0xFFFFFFFF);
    } else if (index >= function->space.size() / 4) {
        put<uint32_t>(block, 0, VEK_INVALID_PCI_SLOT);
        put<uint32_t>(block, 28, 0xFFFFFFFF);
    } else {
        put<uint32_t>(block, 0, VEK_SUCCESS);
        put<uint32_t>(block, 28, function->space.read(index * 4, 4));
    }
    return 0;
}

}  // namespace sim
