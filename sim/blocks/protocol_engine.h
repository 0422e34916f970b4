// The RDMA protocol engine of a 40 Gb function: its enable bit, the control queue pair (host context address,
// status, error codes, tail, doorbell) that takes 64-byte commands out of DMA memory and completes them on the
// CQP's completion queue, the bookkeeping of the commands it knows, its host memory cache (the FPM query and commit,
// the segment and page tables that back its objects), the VSI control registers, and the statistics counters. Keys, fault
// switches, the commands' effects and the access-log lines are in sim/README.md ("m503", "The protocol engine").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Clock;
class DmaMemory;
class Platform;
class RegisterFile;

class ProtocolEngine {
public:
    struct Faults {
        bool disabled = false;       // "pe_disabled": PE enable bit 0 clear
        bool never_ready = false;    // "cqp_never_ready": the status register never sets
        bool stall = false;          // "cqp_stall": doorbells are ignored
        bool tail_error = false;     // "cqp_tail_error": the tail register's error bit 31 sets with each command
        std::map<uint8_t, std::pair<uint16_t, uint16_t>> errors;  // "cqp_error": op -> (major, minor)
        bool fpm_query_fails = false;  // "fpm_query_fails": QUERY FPM completes with an error, its buffer untouched
        bool sd_update_fails = false;  // "sd_update_fails": UPDATE PE SDs completes with an error, no SD changes
        bool qp_create_error = false;  // "qp_create_error": CREATE QP completes with an error, no queue pair made
        bool drop_send = false;        // "drop_send": a send WQE is consumed without data, receive or completion
        bool corrupt_receive = false;  // "corrupt_receive": one byte of the data a receive takes is inverted
        bool cqe_error = false;        // "cqe_error": every iWARP completion carries the error bit (flushed)
    };
    // What QUERY FPM answers ("pe_fpm"): per object type its maximum and log2 size, and the cache's limits.
    static constexpr unsigned TYPES = 15;
    struct Fpm {
        std::array<uint32_t, TYPES> max_cnt{16384, 32768, 0, 65536, 16, 1, 65536, 32768, 512, 65536, 1024, 512, 0, 0, 0x100000};
        std::array<uint8_t, TYPES> log2{9, 6, 6, 6, 6, 13, 6, 6, 2, 6, 2, 6, 6, 6, 3};
        uint32_t first_sd_index = 0, max_sds = 64, xf_block_size = 64, q1_block_size = 64, max_ceqs = 64,
                 ht_multiplier = 4, timer_bucket = 64;
    };
    // Applies "pe_fpm" keys ("<type>_max", "<type>_log2" with type qp, cq, srq, hte, arp, mr, xf, xffl, q1, q1fl,
    // timer, fsimc, fsiav, pble; "first_sd_index", "max_sds", "xf_block_size", "q1_block_size", "max_ceqs",
    // "ht_multiplier", "timer_bucket"); the error text, or empty.
    static std::string apply_fpm(Fpm &fpm, const std::map<std::string, uint64_t> &keys);
    // Error codes the engine completes a command with (major, minor).
    static constexpr uint16_t MAJOR_UNKNOWN_OP = 0xC001;  // minor: the operation code
    static constexpr uint16_t MAJOR_BAD_WQE = 0xC002;     // minor: what was wrong (below)
    static constexpr uint16_t MINOR_NO_SUCH = 1, MINOR_EXISTS = 2, MINOR_TABLE_FULL = 3, MINOR_BAD_RING = 4,
                              MINOR_BAD_ID = 5, MINOR_NOT_BACKED = 6, MINOR_REFUSED = 7;
    static constexpr uint64_t START_NS = 50'000;    // from a context address to the status register
    static constexpr uint64_t COMMAND_NS = 2'000;   // from a doorbell to the completions
    static constexpr uint64_t WORK_NS = 1'000;      // from a QP doorbell to its sends served
    // Register offsets of the iWARP doorbells (the PF's): a QP's send queue (the QP id), a CQ's arm (the CQ id).
    static constexpr uint32_t QP_DOORBELL = 0x4E3000, CQ_ARM_DOORBELL = 0x4C4200;
    // Error codes of an iWARP completion with the error bit (major 1, minor the reason).
    static constexpr uint8_t CQE_MAJOR = 1, CQE_BAD_STAG = 5, CQE_BOUNDS = 6, CQE_OTHER_PD = 10, CQE_LENGTH = 17,
                             CQE_FLUSHED = 1, CQE_NOT_SERVED = 2, CQE_NO_PEER = 3;

    // Adds the engine's registers to function `function`'s BAR 0; `counters` presets counter values by name.
    ProtocolEngine(Clock &clock, Platform &platform, RegisterFile &regs, unsigned function, std::vector<std::string> &log,
                   Faults faults, const std::map<std::string, uint64_t> &counters, Fpm fpm);

    // Segments the engine holds valid (set by UPDATE PE SDs and not cleared since).
    size_t valid_sds() const { return sds_.size(); }

    // iWARP queue pairs and completion queues the engine holds, regions registered; sends served and completions
    // written since it was made.
    size_t queue_pairs() const { return qps_iw_.size(); }
    size_t completion_queues() const { return cqs_iw_.size(); }
    size_t regions() const { return regions_.size(); }
    uint64_t sends_served() const { return sends_served_; }
    uint64_t completions_written() const { return completions_written_; }

    // Sets a counter (by its name, as in "pe_counters") as the engine itself counts.
    void set_counter(const std::string &name, uint64_t value);

    // "<op>:<major>:<minor>", each a number ("0x24:0xC101:7"); false when malformed.
    static bool parse_error(const std::string &text, uint8_t &op, uint16_t &major, uint16_t &minor);
    // The names "pe_counters" takes.
    static bool is_counter(const std::string &name);

private:
    struct Result {
        uint32_t value = 0;
        uint16_t major = 0, minor = 0;
        bool error = false;
    };
    struct Cq {
        uint64_t base = 0, shadow = 0;
        uint32_t size = 0, entry_bytes = 32, head = 0;
        bool polarity = true;
    };

    void context_written(const char *half, uint32_t value);
    void start(uint64_t context);
    void doorbell(uint32_t head);
    void run();
    Result execute(uint32_t index, const std::array<uint64_t, 8> &wqe);
    void complete(uint32_t index, const Result &result, const Cq &cq);
    bool usable(uint64_t address, uint64_t bytes, uint64_t alignment, const std::string &what);
    uint64_t read64(uint64_t address) const;
    void write64(uint64_t address, uint64_t value);
    // A line of the access log ("violation pe<n> ..." in the card's log): contexts and rings outside DMA memory
    // or misaligned, doorbells past the ring or while no CQP runs, WQE valid bits out of turn.
    void problem(const std::string &text);
    std::string name() const;

    DmaMemory &dma() const;  // the machine's DMA memory (there once the PCI side is built)

    struct Sd {
        bool direct = false;
        uint64_t address = 0;  // the 2 MB block, or the page of 512 page descriptors
    };
    std::string other_function(const std::array<uint64_t, 8> &wqe) const;
    Result query_fpm(const std::array<uint64_t, 8> &wqe);
    Result commit_fpm(const std::array<uint64_t, 8> &wqe);
    Result update_sds(const std::array<uint64_t, 8> &wqe, uint64_t header);
    // Whether object `index` of type `type` lies on an FPM page a valid segment (and page descriptor) backs; always
    // true before a commit, when there is no layout to check.
    bool backed(unsigned type, uint64_t index, std::string &why) const;
    void watch_frees();

    // ---- iWARP data path
    struct IwCq {
        uint64_t base = 0, shadow = 0;
        uint32_t size = 0, entry_bytes = 32, head = 0;
        bool polarity = true;
    };
    struct Region {
        uint64_t pa = 0, length = 0;
        uint16_t pd = 0;
        uint8_t key = 0;
        bool registered = false;  // allocated only until REGISTER MR gives it memory
    };
    struct IwQp {
        uint64_t context = 0, shadow = 0, sq = 0, rq = 0, completion_context = 0;
        uint32_t sq_slots = 0, rq_entries = 0, rq_wqe_bytes = 32, sq_tail = 1, rq_tail = 0;
        bool sq_polarity = true, rq_polarity = true;
        uint32_t send_cq = 0, receive_cq = 0, dest_ip = 0;
        uint16_t pd = 0, src_port = 0, dst_port = 0;
    };
    struct Completion {
        uint32_t bytes = 0, wqe_index = 0;
        uint8_t op = 0, major = 0, minor = 0;
        bool send_queue = false, error = false;
    };
    Result create_qp(uint32_t id, const std::array<uint64_t, 8> &wqe);
    Result create_cq(uint32_t id, const std::array<uint64_t, 8> &wqe);
    void qp_doorbell(uint32_t value);
    void serve(uint32_t id);
    // The bytes the fragments of a WQE at `wqe` name (`count` of them), resolved in protection domain `pd`; the
    // reason (a CQE minor code) when one does not resolve.
    bool gather(const IwQp &qp, uint64_t wqe, uint32_t count, std::vector<uint8_t> &data, uint8_t &why);
    bool scatter(const IwQp &qp, uint64_t wqe, uint32_t count, const std::vector<uint8_t> &data, uint8_t &why);
    bool resolve(uint32_t stag, uint64_t offset, uint64_t length, uint16_t pd, uint64_t &address, uint8_t &why) const;
    void complete_iw(uint32_t qp_id, const IwQp &qp, uint32_t cq_id, Completion completion);
    bool loopback_on() const;

    Clock &clock_;
    Platform &platform_;
    RegisterFile &regs_;
    unsigned function_;
    std::vector<std::string> &log_;
    Faults faults_;
    Fpm fpm_;
    bool committed_ = false;
    std::array<uint64_t, TYPES> base_{}, granted_{};
    // Segments by HMC function (high half) and index (low half).
    static uint64_t sd_key(unsigned fn, uint32_t index) { return uint64_t{fn} << 32 | index; }
    std::map<uint64_t, Sd> sds_;
    bool watching_ = false;

    bool running_ = false;
    uint64_t generation_ = 0;  // a new context or a destroy drops a pending start
    uint64_t sq_pa_ = 0, cqp_record_ = 0;
    uint32_t sq_size_ = 0, tail_ = 0, head_ = 0;
    bool polarity_ = true;   // the valid bit the next WQE must carry
    bool scheduled_ = false;
    bool has_ccq_ = false;
    Cq ccq_;
    std::set<uint32_t> cqs_, ceqs_, qps_, stags_;
    std::map<uint32_t, uint32_t> ports_;  // the ends that added each port
    bool aeq_ = false;
    std::map<uint32_t, uint64_t> arp_;
    std::array<bool, 64> local_macs_{};
    uint64_t qhash_entries_ = 0;
    std::map<uint32_t, IwCq> cqs_iw_;
    std::map<uint32_t, IwQp> qps_iw_;
    std::map<uint32_t, Region> regions_;  // by steering-tag index
    std::set<uint32_t> doorbells_;        // QPs rung and not yet served
    uint64_t sends_served_ = 0, completions_written_ = 0;
};

}  // namespace sim
