/*
 * Answers the requests made to a simulated character device and keeps a record of them. Each
 * (request, function id) pair has a slot with its handler, its count and the name it is logged and
 * traced under; the constructor fills the built-in slots and only then publishes the device. A
 * request is looked up, counted and noted first, then refused or passed to its handler, which
 * works on the block behind the header. Loading and deleting the module switch the state and
 * register or unregister the device, while handlers, counts and log stay.
 */
#include "driver.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform.h"
#include "vekioctl.h"

namespace sim {

namespace {

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

Driver::Driver(Platform &platform, const MachineConfig &config)
    : platform_(platform),
      state_(config.driver),
      loader_(config.driver_load),
      major_(config.driver_major),
      version_(config.driver_version),
      references_(config.driver_refs),
      run_domain_(config.run_domain),
      map_memory_(config.map_memory),
      keep_log_(config.keep_trace) {
    on(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_REFERENCE_COUNT, [this](std::span<std::byte> block) {
        return block_put(block, 0, references_) ? 0 : EINVAL;
    });
    on(VEK_IOCTL_DRIVER, VEK_DRIVER_INCREMENT_REFERENCE_COUNT, [this](std::span<std::byte> block) {
        // Checked before the count changes, so a request that fails with EINVAL leaves the count
        // as it was.
        if (block.size() < sizeof(uint32_t)) return EINVAL;
        ++references_;
        block_put(block, 0, references_);
        return 0;
    });
    on(VEK_IOCTL_DRIVER, VEK_DRIVER_DECREMENT_REFERENCE_COUNT, [this](std::span<std::byte> block) {
        if (block.size() < sizeof(uint32_t)) return EINVAL;
        // Stays at 0 when there is nothing to release: the unsigned count would otherwise wrap to
        // 4294967295 and delete_module() would keep failing with EBUSY. The request still
        // succeeds.
        if (references_ > 0) --references_;
        block_put(block, 0, references_);
        return 0;
    });
    on(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_VERSION, [this](std::span<std::byte> block) {
        constexpr size_t LENGTH = sizeof(VEK_DRIVER_VERSION_BLOCK::Version);
        if (block.size() < LENGTH) return EINVAL;
        // Cleared first so that none of the caller's bytes remain behind a version shorter than
        // the field; a longer one is cut at LENGTH.
        std::fill(block.begin(), block.begin() + LENGTH, std::byte{0});
        std::memcpy(block.data(), version_.data(), std::min(version_.size(), LENGTH));
        return 0;
    });
    on(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_RUN_DOMAIN, [this](std::span<std::byte> block) {
        VEK_DRIVER_RUN_DOMAIN_BLOCK answer{0, run_domain_};
        return block_put(block, 0, answer) ? 0 : EINVAL;
    });
    on(VEK_IOCTL_OS_SERVICES, VEK_OS_DELAY_MICROSECONDS, [this](std::span<std::byte> block) {
        uint32_t microseconds = 0;
        if (!block_get<uint32_t>(block, 0, microseconds)) return EINVAL;
        // Widened before multiplying: 5,000,000 microseconds are 5,000,000,000 ns, more than 32
        // bits hold. Events that fall due on the way fire inside this call, before the request
        // returns.
        platform_.clock.advance_ns(uint64_t{microseconds} * 1000);
        return 0;
    });
    if (loaded()) register_device();
}

Driver::Slot *Driver::slow_slot(unsigned long request, uint64_t function) {
    auto found = handlers_.find({request, function});
    return found == handlers_.end() ? nullptr : &found->second;
}

Driver::Slot &Driver::slot_for(unsigned long request, uint64_t function) {
    Slot *entry = slot(request, function);
    // Only a pair outside the fast table can be missing. Map nodes do not move, so the returned
    // reference stays valid while further handlers are added.
    if (entry == nullptr) entry = &handlers_[{request, function}];
    entry->request = request;
    entry->function = function;
    const bool quiet = (request == VEK_IOCTL_PCI_CONFIG && function == 4) ||
                       (request == VEK_IOCTL_DRIVER && function == VEK_DRIVER_READ_PCI_EX_BYTE);
    // A slot that was used before keeps its kind and trace name when its handler is replaced, so
    // it goes straight to Named and is not entered in kinds_ twice.
    entry->noted = quiet ? Noted::Quiet : entry->kind == NO_ID ? Noted::Unnamed : Noted::Named;
    return *entry;
}

void Driver::on(unsigned long request, uint64_t function, DriverHandler handler) {
    // Held through a pointer because the slot's context is the handler's address, which must not
    // change when the vector grows.
    handlers_owned_.push_back(std::make_unique<DriverHandler>(std::move(handler)));
    Slot &entry = slot_for(request, function);
    entry.call = [](void *context, std::span<std::byte> block) {
        return (*static_cast<const DriverHandler *>(context))(block);
    };
    entry.answer = &Driver::answer_direct;
    entry.context = handlers_owned_.back().get();
}

void Driver::on(unsigned long request, uint64_t function, DirectDriverHandler handler, void *context) {
    Slot &entry = slot_for(request, function);
    entry.call = handler;
    entry.answer = &Driver::answer_direct;
    entry.context = context;
}

std::vector<std::pair<unsigned long, uint64_t>> Driver::requests() const {
    std::vector<std::pair<unsigned long, uint64_t>> log;
    log.reserve(logged_runs_.size());
    logged_runs_.for_each([&](uint32_t kind) { log.push_back(kinds_[kind]); });
    return log;
}

uint64_t Driver::request_count(unsigned long request, uint64_t function) const {
    // A table slot counts its requests with or without a handler. Outside the table the count is
    // in handlers_ or, for a pair nobody registered, in unhandled_.
    if (request >= FIRST_REQUEST && request < FIRST_REQUEST + REQUESTS && function < FAST_IDS) {
        return fast_[request - FIRST_REQUEST][function].count;
    }
    auto handled = handlers_.find({request, function});
    if (handled != handlers_.end()) return handled->second.count;
    auto unhandled = unhandled_.find({request, function});
    return unhandled == unhandled_.end() ? 0 : unhandled->second.count;
}

void Driver::register_device() {
    auto ops = std::make_shared<FileOps>();
    ops->seekable = false;
    ops->mappable = map_memory_;
    ops->ioctl = [this](OpenFile &, unsigned long request, void *argument) { return ioctl(request, argument); };
    ops->direct_ioctl = &Driver::dispatch;
    ops->direct_target = this;
    platform_.vfs.register_char_device(major_, -1, ops);
}

void Driver::load() {
    // A module that is already loaded stops here, so its device is not registered a second time.
    if (state_ != DriverState::Loadable) return;
    state_ = DriverState::Loaded;
    register_device();
}

int Driver::ioctl(unsigned long request, void *argument) {
    if (argument == nullptr) return fail(EFAULT);
    // Field by field: each load then matches the caller's store of that field.
    uint64_t function_id = 0;
    uint32_t size = 0;
    std::memcpy(&function_id, argument, sizeof function_id);
    std::memcpy(&size, static_cast<const std::byte *>(argument) + offsetof(VEK_IOCTL_HEADER, Size), sizeof size);
    Slot *entry = slot(request, function_id);
    if (entry != nullptr) ++entry->count;
    // Noted before the checks below, so requests that fail with ENODEV or EINVAL are in the counts
    // and the log too. A null entry is counted inside note_request().
    if (entry == nullptr || entry->noted != Noted::Quiet) note_request(entry, request, function_id);
    if (!loaded()) return fail(ENODEV);
    if (entry == nullptr || entry->call == nullptr) return fail(EINVAL);
    std::span<std::byte> block(static_cast<std::byte *>(argument) + sizeof(VEK_IOCTL_HEADER), size);
    if (int error = entry->call(entry->context, block)) return fail(error);
    return 0;
}

// dispatch() and answer_direct(): request_path.cpp.

int Driver::note_and_answer(Slot &entry, bool logged, bool traced, std::span<std::byte> block) {
    // On first use note_request() does both the logging and the tracing, so the two flags matter
    // only for a slot that already has its name.
    if (entry.noted == Noted::Unnamed) {
        note_request(&entry, entry.request, entry.function);
    } else {
        // `logged` is also set when the log is full, which is why MAX_LOGGED is not tested here.
        if (!logged) {
            ++logged_;
            logged_runs_.add(entry.kind);
        }
        if (!traced) platform_.trace(entry.trace);
    }
    return entry.answer(entry, block);
}

void Driver::note_request(Slot *entry, unsigned long request, uint64_t function) {
    if (entry == nullptr) {
        entry = &unhandled_[{request, function}];
        ++entry->count;
    }
    if (entry->kind == NO_ID) {
        // The size before the insertion is the index of the pair added next.
        entry->kind = static_cast<uint32_t>(kinds_.size());
        kinds_.emplace_back(request, function);
        // "ioctl 0x<request in hex> <function id in decimal>"
        char event[64] = "ioctl 0x";
        // Writing starts right after the 8 characters of the prefix: request 0x804 with function
        // 12 becomes "ioctl 0x804 12". The longest case, 16 hex digits, a space and 20 decimal
        // digits, ends at 45 of the 64 bytes.
        char *end = std::to_chars(event + 8, event + 32, request, 16).ptr;
        *end++ = ' ';
        end = std::to_chars(end, event + sizeof event, function).ptr;
        entry->trace = platform_.trace_name(std::string_view(event, static_cast<size_t>(end - event)));
        if (entry->noted == Noted::Unnamed) entry->noted = Noted::Named;
    }
    // A full or disabled log skips only this step; the trace event below is still sent.
    if (keep_log_ && logged_ < MAX_LOGGED) {
        ++logged_;
        logged_runs_.add(entry->kind);
    }
    // By the name found once: a program that polls with the driver's delay request sends hundreds of thousands.
    platform_.trace(entry->trace);
}

int Driver::delete_module(const char *name, unsigned flags) {
    if (name == nullptr) return fail(EFAULT);
    char event[96];
    std::snprintf(event, sizeof event, "delete_module %.60s 0x%x", name, flags);
    platform_.trace(event);
    // Recorded ahead of the checks, so refused attempts show up as well.
    delete_flags_.push_back(flags);
    // An unknown name and a module that is not loaded fail alike; the reference count matters only
    // after that.
    if (std::string(name) != MODULE_NAME || !loaded()) return fail(ENOENT);
    if (references_ > 0) return fail(EBUSY);
    state_ = DriverState::Loadable;
    platform_.vfs.unregister_char_device(major_, -1);
    return 0;
}

void register_driver_handler(unsigned long request, uint64_t function, DriverHandler handler) {
    platform().driver.on(request, function, std::move(handler));
}

}  // namespace sim
