/*
 * Serves one port's queues out of host DMA memory. Writing the control queue pair's context sets
 * up its ring; a work doorbell then runs the work requests on it, which create and destroy the
 * completion queues, event queues and queue pairs kept in maps by id. Doorbells on those queue
 * pairs send frames or post receive buffers, and results go back as completion entries, usually
 * followed by an event. A queue pair needs a completion queue of its own id first, and a
 * completion needs credit from a completion doorbell. Ring addresses are checked again at each
 * use, since the host may free memory meanwhile.
 */
#include "queue_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "pci.h"

namespace sim {

namespace {

constexpr uint32_t VALID = 0x80000000u;
// Set in send completions and clear in receive ones, which is how a reader of a shared completion
// queue tells them apart.
constexpr uint32_t SEND_COMPLETION = 0x01000000u;
constexpr uint32_t COMPLETION_ERROR = 0x00010000u;  // error 0x01 in bits 23:16
constexpr uint32_t SEND_WORK = 0x800000u;
constexpr uint32_t OPCODE_CREATE_QP = 0, OPCODE_DESTROY_QP = 2, OPCODE_CREATE_CQ = 3, OPCODE_DESTROY_CQ = 5,
                   OPCODE_CREATE_CEQ = 22, OPCODE_DESTROY_CEQ = 24;

// Copies instead of casting, so an address from the host need not be aligned; values are in the
// byte order of the machine running this.
uint32_t get32(const uint8_t *p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
uint64_t get64(const uint8_t *p, size_t at) {
    uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
}
void put32(uint8_t *p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
void put64(uint8_t *p, size_t at, uint64_t v) { std::memcpy(p + at, &v, 8); }

// `digits` is a minimum width: 0x1F prints as 0x0000001F, and a wider value is not cut. The buffer
// holds the longest 64-bit value with its prefix.
std::string hex(uint64_t value, int digits = 8) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

QueueEngine::QueueEngine(Clock &clock, unsigned port, Formats formats, Hooks hooks, Faults faults,
                         std::vector<std::string> &log)
    : clock_(clock), port_(port), formats_(formats), hooks_(std::move(hooks)), faults_(faults), log_(log) {}

// Scheduled callbacks hold `this`, so none may stay pending once the object is gone.
QueueEngine::~QueueEngine() {
    for (uint64_t id : events_) clock_.cancel(id);
}

void QueueEngine::violation(const std::string &what) { log_.push_back("violation " + what); }

// Range first, then allocation, so "freed" is reported just for addresses that lie in DMA memory.
// Null means the violation is already logged and the caller need only give up its step.
uint8_t *QueueEngine::memory(uint64_t address, size_t length, const std::string &what) {
    auto *bytes = static_cast<uint8_t *>(dma_memory(address, length));
    if (bytes == nullptr) {
        violation(what + " at " + hex(address, 9) + " (" + std::to_string(length) + " bytes) outside DMA memory");
        return nullptr;
    }
    if (!dma_allocated(address, length)) {
        violation(what + " at " + hex(address, 9) + " in freed DMA memory");
        return nullptr;
    }
    return bytes;
}

// Without a configured delay the work runs before this returns, so callers must have their own
// state settled by then. With one, it runs from the clock and is dropped if reset() has changed
// the generation in between.
void QueueEngine::later(std::function<void()> work) {
    if (faults_.completion_late_ns == 0) {
        work();
        return;
    }
    const uint64_t generation = generation_;
    events_.push_back(clock_.schedule_in(faults_.completion_late_ns, [this, generation, work]() {
        if (generation == generation_) work();
    }));
}

void QueueEngine::acknowledge(uint32_t bit) {
    later([this, bit]() {
        // Read and written when the work runs, not when it is queued, so bits set in the meantime
        // survive. Each port's register is 8 bytes after the last: port 2 uses status_base + 16.
        const uint32_t status = formats_.status_base + 8 * port_;
        hooks_.write_indexed(status, hooks_.read_indexed(status) | bit);
    });
}

// The high half must be written first: it is just stored, and the low half starts the queue. High
// 0x1 and then low 0x23456000 give the context address 0x123456000.
void QueueEngine::context_register(bool high, uint32_t value) {
    if (high) {
        context_high_ = value;
        return;
    }
    const uint64_t address = static_cast<uint64_t>(context_high_) << 32 | value;
    const uint8_t *context = memory(address, formats_.cqp_context_bytes, "control queue pair context");
    if (context == nullptr) return;
    const uint64_t ring = get64(context, 8);
    if (memory(ring, formats_.cqp_entries * formats_.wqe_bytes, "control queue pair ring") == nullptr) return;
    log_.push_back("queue cqp " + std::to_string(port_) + " context " + hex(get32(context, 0)));
    // The context is logged, but with this fault the queue is not started and no status bit sets,
    // so the driver's wait for it goes unanswered.
    if (faults_.cqp_no_ack) return;
    cqp_ = true;
    cqp_ring_ = ring;
    // A new context restarts its ring at slot 0, wherever the previous one had got to.
    cqp_head_ = 0;
    const uint32_t status = formats_.status_base + 8 * port_;
    hooks_.write_indexed(status, hooks_.read_indexed(status) | formats_.cqp_ack);
}

// Bits 31:24 count the requests, bit 23 picks send over receive and bits 17:0 name the queue:
// 0x02800001 is two send requests on queue 1, which are control work if this is port 1 and its
// control queue runs.
void QueueEngine::work_doorbell(uint32_t value) {
    const uint32_t count = value >> 24, queue = value & 0x3FFFF;
    const bool send_work = (value & SEND_WORK) != 0;
    if (cqp_ && queue == port_ && send_work) {
        control_work(count);
        return;
    }
    auto qp = qps_.find(queue);
    if (qp == qps_.end()) {
        violation("doorbell " + hex(value) + " of queue " + std::to_string(queue) + " not created");
        return;
    }
    if (send_work) {
        send(queue, qp->second, count);
        return;
    }
    // Doorbells add up until frames use the requests. With a ring of 64 and 60 posted, 10 more are
    // logged as a violation and the count held at 64.
    qp->second.rq_posted += count;
    if (qp->second.rq_posted > formats_.rq_entries) {
        violation("receive work on queue " + std::to_string(queue) + " beyond its ring");
        qp->second.rq_posted = formats_.rq_entries;
    }
}

// Bits 14:0 name the queue and bits 28:16 grant credits, one per entry the engine may write:
// 0x00100003 gives queue 3 sixteen. Credits above the ring size are cut without a violation, as
// more would let unread entries be overwritten.
void QueueEngine::completion_doorbell(uint32_t value) {
    const uint32_t queue = value & 0x7FFF, count = (value >> 16) & 0x1FFF;
    auto cq = cqs_.find(queue);
    if (cq == cqs_.end()) {
        violation("completion doorbell " + hex(value) + " of queue " + std::to_string(queue) + " not created");
        return;
    }
    cq->second.credits = std::min(cq->second.credits + count, cq->second.entries);
}

void QueueEngine::control_work(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t address = cqp_ring_ + static_cast<uint64_t>(cqp_head_) * formats_.wqe_bytes;
        // Moves on before the request is read, so one that cannot be read is skipped and the rest
        // stay in step with the ring.
        cqp_head_ = (cqp_head_ + 1) % formats_.cqp_entries;
        if (const uint8_t *wqe = memory(address, formats_.wqe_bytes, "control work request")) run_control_wqe(wqe);
    }
}

// Decodes one control request, applies it to the maps and reports the outcome. `error` may start
// nonzero from the configured fault; the request then changes nothing but is still logged and
// completed with that code.
void QueueEngine::run_control_wqe(const uint8_t *wqe) {
    const uint32_t first = get32(wqe, 0), opcode = first & 0x3F;
    const uint64_t context = get64(wqe, 8);
    uint32_t error = faults_.control_error_opcode == static_cast<int64_t>(opcode) ? faults_.control_error_code : 0;
    const std::string word = hex(first);
    switch (opcode) {
        case OPCODE_CREATE_CQ:
        case OPCODE_DESTROY_CQ: {
            const uint32_t id = get32(wqe, 4) & 0xFFFF;
            const bool control = id == port_;  // the completion queue numbered as the control queue pair
            const bool create = opcode == OPCODE_CREATE_CQ;
            log_.push_back(std::string("queue wqe ") + word + (create ? " create" : " destroy") + " cq " +
                           std::to_string(id));
            if (error == 0 && create) {
                Cq cq;
                cq.ring = get64(wqe, 24);
                // The first word carries the entry count above the opcode: 0x00400003 creates a
                // completion queue of 64 entries.
                cq.entries = first >> 16;
                cq.entry_bytes = control ? formats_.control_cqe_bytes : formats_.nic_cqe_bytes;
                // Shares its word with the queue id: 0x00020005 is completion queue 5 reporting to
                // event queue 2. That event queue need not exist yet; event() looks it up each
                // time.
                cq.ceq = get32(wqe, 4) >> 16;
                cq.context_value = get64(wqe, 32);
                // A size of zero must be refused here, because write_cqe() wraps the head with a
                // modulo by it.
                if (cq.entries == 0 || memory(cq.ring, size_t{cq.entries} * cq.entry_bytes, "completion queue ring") == nullptr)
                    error = 1;
                else
                    cqs_[id] = cq;
            } else if (error == 0 && cqs_.erase(id) == 0) {
                error = 1;
            }
            // The control queue reports neither its own creation (but in the status register) nor its end.
            if (!control) {
                control_completion(opcode, context, id, error, true);
            } else if (create && error == 0) {
                acknowledge(formats_.cq_ack);
            }
            break;
        }
        case OPCODE_CREATE_CEQ:
        case OPCODE_DESTROY_CEQ: {
            // Event queue ids sit in bits 13:8 of the first word: 0x00000316 is opcode 22, create,
            // for event queue 3.
            const uint32_t id = (first >> 8) & 0x3F;
            const bool create = opcode == OPCODE_CREATE_CEQ;
            log_.push_back(std::string("queue wqe ") + word + (create ? " create" : " destroy") + " ceq " +
                           std::to_string(id));
            if (error == 0 && create) {
                Ceq ceq;
                ceq.ring = get64(wqe, 24);
                ceq.entries = get32(wqe, 4);
                if (ceq.entries == 0 || memory(ceq.ring, size_t{ceq.entries} * formats_.ceq_entry_bytes, "event queue ring") == nullptr)
                    error = 1;
                else
                    ceqs_[id] = ceq;
                if (error == 0) acknowledge(formats_.ceq_ack);
            } else if (error == 0 && ceqs_.erase(id) == 0) {
                error = 1;
            }
            // Completed without an event, so the driver has to find this entry by reading the
            // control completion queue.
            control_completion(opcode, context, id, error, false);
            break;
        }
        case OPCODE_CREATE_QP:
        case OPCODE_DESTROY_QP: {
            const uint32_t id = get32(wqe, 4);
            const bool create = opcode == OPCODE_CREATE_QP;
            std::string line = std::string("queue wqe ") + word + (create ? " create" : " destroy") + " qp " +
                               std::to_string(id);
            if (create) {
                // Read even when a fault already refuses the request, so the log line still shows
                // the context's first word.
                const uint8_t *qp_context = memory(get64(wqe, 24), formats_.qp_context_bytes, "queue pair context");
                if (qp_context != nullptr) line += " context " + hex(get32(qp_context, 0));
                if (error == 0) {
                    Qp qp;
                    const size_t ring_bytes = size_t{formats_.sq_entries} * formats_.wqe_bytes;
                    // The completion queue must come first, since sends and receives complete on
                    // the queue with the pair's own id. Addresses are taken from the context as
                    // the condition runs, so a bad send ring ends it before the receive ring is
                    // looked at.
                    if (qp_context == nullptr || cqs_.count(id) == 0 ||
                        memory(qp.sq = get64(qp_context, 8), ring_bytes, "send ring") == nullptr ||
                        memory(qp.rq = get64(qp_context, 16), ring_bytes, "receive ring") == nullptr)
                        error = 1;
                    else
                        qps_[id] = qp;
                }
            } else if (error == 0 && qps_.erase(id) == 0) {
                error = 1;
            }
            log_.push_back(line);
            control_completion(opcode, context, id, error, true);
            break;
        }
        default:
            log_.push_back("queue wqe " + word + " not served");
            // An unknown opcode still completes, with error 1 and id 0, so a driver waiting on it
            // gets an answer.
            control_completion(opcode, context, 0, 1, true);
            break;
    }
}

// Writes to the completion queue numbered as the port and hands back the request's context value,
// by which the driver can match it. The queue is looked up when the work runs; if it has been
// destroyed by then, the completion is dropped.
void QueueEngine::control_completion(uint32_t opcode, uint64_t context, uint32_t id, uint32_t error, bool with_event) {
    later([this, opcode, context, id, error, with_event]() {
        uint8_t entry[32] = {};
        put64(entry, 8, context);
        put32(entry, 20, id);
        put32(entry, 24, error);
        put32(entry, 28, VALID | 0x100 | opcode);
        if (write_cqe(port_, entry) && with_event) event(port_);
    });
}

// True only when the entry is in host memory; callers raise an event on nothing less. Head and
// credits move after the copy, so a refused entry leaves the queue as it was.
bool QueueEngine::write_cqe(uint32_t cq_id, const uint8_t *entry) {
    auto found = cqs_.find(cq_id);
    if (found == cqs_.end()) return false;
    Cq &cq = found->second;
    if (cq.credits == 0) {
        violation("completion on queue " + std::to_string(cq_id) + " without credit");
        return false;
    }
    uint8_t *at = memory(cq.ring + static_cast<uint64_t>(cq.head) * cq.entry_bytes, cq.entry_bytes, "completion entry");
    if (at == nullptr) return false;
    // Copies the queue's entry size from the caller's array, so that size must not exceed the 32
    // bytes built for control completions or the 16 for sends and receives.
    std::memcpy(at, entry, cq.entry_bytes);
    cq.head = (cq.head + 1) % cq.entries;
    --cq.credits;
    return true;
}

// An event naming the completion queue; an event queue whose next entry is still unread takes none.
void QueueEngine::event(uint32_t cq_id) {
    // at() throws for an unknown id; this is called just after write_cqe() has found the queue.
    const Cq &cq = cqs_.at(cq_id);
    auto found = ceqs_.find(cq.ceq);
    if (found == ceqs_.end()) return;
    Ceq &ceq = found->second;
    uint8_t *at = memory(ceq.ring + static_cast<uint64_t>(ceq.head) * formats_.ceq_entry_bytes,
                         formats_.ceq_entry_bytes, "event entry");
    if (at == nullptr || (get32(at, 4) & VALID) != 0) return;
    put32(at, 0, static_cast<uint32_t>(cq.context_value));
    // The valid bit takes the place of bit 63 of the context value: 0x123456780 is written as
    // 0x23456780 and 0x80000001. The reader has to clear it before the slot can be used again.
    put32(at, 4, static_cast<uint32_t>(cq.context_value >> 32) | VALID);
    ceq.head = (ceq.head + 1) % ceq.entries;
}

void QueueEngine::send(uint32_t qp_id, Qp &qp, uint32_t count) {
    // Returns before the head moves, so stalled requests are neither consumed nor completed.
    if (faults_.tx_stall) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = qp.sq_head;
        qp.sq_head = (qp.sq_head + 1) % formats_.sq_entries;
        const uint8_t *wqe = memory(qp.sq + static_cast<uint64_t>(slot) * formats_.wqe_bytes, formats_.wqe_bytes,
                                    "send work request");
        if (wqe == nullptr) continue;
        const uint32_t control = get32(wqe, 0), length = get32(wqe, 4);
        if (length == 0) {
            violation("send work request of queue " + std::to_string(qp_id) + " without length");
            continue;
        }
        const uint8_t *data = memory(get64(wqe, 24), length, "send buffer");
        if (data == nullptr) continue;
        // Works on a copy, because the checksum is appended to it and the host's buffer must stay
        // as it is.
        Frame frame(data, data + length);
        hooks_.count(true, length);
        bool failed = false;
        // Numbers just the sends that ask for a completion. With nic_completion_lost at 3, the
        // third such send goes out but gets no entry; if tx_error is 3 too, the loss wins and the
        // frame is not failed.
        if ((control & VALID) != 0 && ++send_completions_ != faults_.nic_completion_lost) {
            // A send the port fails completes with the error in bits 23:16; its frame does not go out.
            failed = send_completions_ == faults_.tx_error;
            uint8_t entry[16] = {};
            put32(entry, 4, slot);
            put32(entry, 12, VALID | SEND_COMPLETION | (failed ? COMPLETION_ERROR : 0));
            if (write_cqe(qp_id, entry)) event(qp_id);
        }
        if (failed) continue;
        append_fcs(frame);
        if (hooks_.phy_loopback())
            receive(std::move(frame), false);
        else
            hooks_.to_wire(frame);
    }
}

// Delivers a frame into the next posted buffer of the first queue pair in the map; the others get
// none. Frames that are filtered out, damaged, too long or without a posted buffer are dropped
// without a completion.
void QueueEngine::receive(Frame frame, bool bad_fcs) {
    if (qps_.empty() || frame.size() < 4 || !hooks_.accept(frame)) return;
    if (bad_fcs || !fcs_good(frame)) return;
    // Takes off the 4-byte checksum, so a 1518-byte frame needs 1514 bytes of room.
    frame.resize(frame.size() - 4);
    const uint32_t qp_id = qps_.begin()->first;
    Qp &qp = qps_.begin()->second;
    if (qp.rq_posted == 0) return;
    const uint8_t *wqe = memory(qp.rq + static_cast<uint64_t>(qp.rq_head) * formats_.wqe_bytes, formats_.wqe_bytes,
                                "receive work request");
    if (wqe == nullptr) return;
    const uint32_t room = get32(wqe, 0) & 0xFFFF;
    if (frame.size() > room) return;  // longer than the posted buffer: dropped
    uint8_t *buffer = memory(get64(wqe, 8), frame.size(), "receive buffer");
    if (buffer == nullptr) return;
    std::memcpy(buffer, frame.data(), frame.size());
    // The request is used up only once the data is in place; a frame dropped above leaves it for
    // the next one.
    qp.rq_head = (qp.rq_head + 1) % formats_.rq_entries;
    --qp.rq_posted;
    hooks_.count(false, frame.size());
    uint8_t entry[16] = {};
    put32(entry, 0, qp_id);
    // A frame the port takes in error still fills its request; the completion carries the error in bits 23:16.
    const uint32_t error = ++receive_completions_ == faults_.rx_error ? COMPLETION_ERROR : 0;
    // The length fits below the error bit because room is at most 0xFFFF: 60 bytes give
    // 0x8000003C, or 0x8001003C with the error.
    put32(entry, 12, VALID | error | static_cast<uint32_t>(frame.size()));
    if (write_cqe(qp_id, entry)) event(qp_id);
}

void QueueEngine::reset() {
    // Makes work still waiting in later() stale, so no old completion or status bit shows up after
    // the reset. The send and receive completion counts are kept, so faults set by number count
    // across resets.
    ++generation_;
    cqp_ = false;
    cqp_head_ = 0;
    cqs_.clear();
    ceqs_.clear();
    qps_.clear();
    hooks_.write_indexed(formats_.status_base + 8 * port_, 0);
    log_.push_back("queue reset port " + std::to_string(port_));
}

// Finds rings freed while the engine still holds them, which would otherwise show up only at their
// next use. Problems are returned, not logged.
std::vector<std::string> QueueEngine::memory_problems() const {
    std::vector<std::string> problems;
    auto check = [&](uint64_t address, size_t length, const std::string &what) {
        if (!dma_allocated(address, length)) problems.push_back("violation " + what + " points into freed DMA memory");
    };
    if (cqp_) check(cqp_ring_, size_t{formats_.cqp_entries} * formats_.wqe_bytes, "control queue pair " + std::to_string(port_));
    for (const auto &[id, cq] : cqs_) check(cq.ring, size_t{cq.entries} * cq.entry_bytes, "completion queue " + std::to_string(id));
    for (const auto &[id, ceq] : ceqs_)
        check(ceq.ring, size_t{ceq.entries} * formats_.ceq_entry_bytes, "event queue " + std::to_string(id));
    for (const auto &[id, qp] : qps_) {
        check(qp.sq, size_t{formats_.sq_entries} * formats_.wqe_bytes, "send ring of queue pair " + std::to_string(id));
        check(qp.rq, size_t{formats_.rq_entries} * formats_.wqe_bytes, "receive ring of queue pair " + std::to_string(id));
    }
    return problems;
}

// Lists what the driver has not torn down. No request ends the control queue pair, so it stays
// listed until reset().
std::vector<std::string> QueueEngine::objects() const {
    std::vector<std::string> names;
    if (cqp_) names.push_back("cqp " + std::to_string(port_));
    for (const auto &entry : cqs_) names.push_back("cq " + std::to_string(entry.first));
    for (const auto &entry : ceqs_) names.push_back("ceq " + std::to_string(entry.first));
    for (const auto &entry : qps_) names.push_back("qp " + std::to_string(entry.first));
    return names;
}

}  // namespace sim
