// The queue engine of a port whose queues are objects made by work requests: a control queue pair in DMA memory
// that the driver registers through two context registers, completion queues, completion event queues and NIC
// queue pairs (a send and a receive ring) created and destroyed through control work requests. All work runs at
// the doorbell: control work completes into the control completion queue (with an event naming the queue), sends
// go out and complete, frames arriving fill the next posted receive request and complete. Completions need
// credits that the driver hands back through the completion doorbell.
//
// The card gives the formats (ring and entry sizes, acknowledgement bits) and its hooks: the indexed registers the
// acknowledgements land in, the PHY's loopback, the wire, the receive filter and the counters.
//
// Access log: every line beginning "violation " records something a driver must never do (a work request or ring
// outside DMA memory, a doorbell of an object not created, a completion without credit, DMA memory freed while a
// created object points into it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ring_engine.h"

namespace sim {

class Clock;

class QueueEngine {
public:
    struct Formats {
        uint32_t cqp_entries = 32, wqe_bytes = 64;
        uint32_t control_cqe_bytes = 32, nic_cqe_bytes = 16, ceq_entry_bytes = 8;
        uint32_t sq_entries = 32, rq_entries = 32;
        uint32_t cqp_context_bytes = 16, qp_context_bytes = 24;
        // Acknowledgement bits of the control-queue status register (indexed status_base + 8 q).
        uint32_t status_base = 0x40, cqp_ack = 1u << 8, cq_ack = 1u << 9, ceq_ack = 1u << 11;
    };
    struct Hooks {
        std::function<uint32_t(uint32_t)> read_indexed;
        std::function<void(uint32_t, uint32_t)> write_indexed;
        std::function<bool()> phy_loopback;
        std::function<void(const Frame &)> to_wire;
        std::function<bool(const Frame &)> accept;          // receive unit on and a filter passes the frame
        std::function<void(bool transmit, size_t bytes)> count;  // a frame sent or received (without FCS)
    };
    struct Faults {
        bool cqp_no_ack = false;            // the control queue pair is never acknowledged (nor created)
        int64_t control_error_opcode = -1;  // control work of this opcode completes with control_error_code
        uint32_t control_error_code = 0;
        uint64_t completion_late_ns = 0;    // control completions and acknowledgements arrive this late
        int64_t nic_completion_lost = 0;    // the N-th send completion (from 1) is never written; 0: none
        int64_t rx_error = 0;               // the N-th receive completion (from 1) reports an error; 0: none
        int64_t tx_error = 0;               // the N-th send completion (from 1) reports an error, its frame unsent
        bool tx_stall = false;              // send work is never processed
    };

    QueueEngine(Clock &clock, unsigned port, Formats formats, Hooks hooks, Faults faults,
                std::vector<std::string> &log);
    QueueEngine(const QueueEngine &) = delete;
    QueueEngine &operator=(const QueueEngine &) = delete;
    ~QueueEngine();

    // The port's context registers: 8 q + 4 (high word of the CQP context's address), then 8 q (low word).
    void context_register(bool high, uint32_t value);
    void work_doorbell(uint32_t value);
    void completion_doorbell(uint32_t value);
    // The port's reset: every object of the port is forgotten.
    void reset();
    // A frame arriving at the port (with its FCS).
    void receive(Frame frame, bool bad_fcs);

    // Objects that point into DMA memory no longer allocated, as violations (not logged).
    std::vector<std::string> memory_problems() const;
    // The objects the port holds now: "cqp 0", "cq 16", "ceq 0", "qp 16".
    std::vector<std::string> objects() const;

private:
    struct Cq {
        uint64_t ring = 0;
        uint32_t entries = 0, entry_bytes = 0, head = 0, credits = 0, ceq = 0;
        uint64_t context_value = 0;
    };
    struct Ceq {
        uint64_t ring = 0;
        uint32_t entries = 0, head = 0;
    };
    struct Qp {
        uint64_t sq = 0, rq = 0;
        uint32_t sq_head = 0, rq_head = 0, rq_posted = 0;
    };

    uint8_t *memory(uint64_t address, size_t length, const std::string &what);
    void control_work(uint32_t count);
    void run_control_wqe(const uint8_t *wqe);
    void control_completion(uint32_t opcode, uint64_t context, uint32_t id, uint32_t error, bool event);
    void acknowledge(uint32_t bit);
    void later(std::function<void()> work);
    bool write_cqe(uint32_t cq_id, const uint8_t *entry);
    void event(uint32_t cq_id);
    void send(uint32_t qp_id, Qp &qp, uint32_t count);
    void violation(const std::string &what);

    Clock &clock_;
    unsigned port_;
    Formats formats_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    uint32_t context_high_ = 0;
    bool cqp_ = false;
    uint64_t cqp_ring_ = 0;
    uint32_t cqp_head_ = 0;
    std::map<uint32_t, Cq> cqs_;
    std::map<uint32_t, Ceq> ceqs_;
    std::map<uint32_t, Qp> qps_;
    int64_t send_completions_ = 0;
    int64_t receive_completions_ = 0;
    uint64_t generation_ = 0;  // a reset drops the late completions of the objects before it
    std::vector<uint64_t> events_;
};

}  // namespace sim
