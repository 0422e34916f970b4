/*
 * Models one PCI function's command engine behind a register file: the driver writes registers,
 * callbacks schedule work on the simulated clock, and that work reads commands from DMA memory. A
 * context write starts or stops the control ring. A doorbell then makes run fetch 64-byte commands
 * and pass them to execute, and results return through the tail register and a completion ring.
 * The commands fill tables of completion queues, queue pairs, memory regions and cache segments,
 * which a queue pair doorbell later uses to copy data between two queue pairs. Completion queues
 * must therefore exist before the queue pairs that name them. Delayed work carries generation_, so
 * a context write cancels whatever was scheduled before it.
 */
#include "protocol_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "clock.h"
#include "device.h"
#include "pcibus.h"
#include "platform.h"

namespace sim {

namespace {

// Registers of the PF's protocol engine.
enum : uint32_t {
    PE_ENABLE = 0xB81A0,
    CQP_DOORBELL = 0x8000,
    CQP_TAIL = 0x8080,
    CQP_STATUS = 0x8100,
    CQP_CTX_LOW = 0x8180,
    CQP_CTX_HIGH = 0x8200,
    CQP_ERRCODES = 0x8880,
    VSI_RDMA_CTRL = 0x20D800,  // + 4 x VSI
    VSI_LOOPBACK = 0x209800,   // + 4 x VSI
    VF_PD_INVALIDATE = 0xC82C0,  // + 4 x HMC function 16..46
};
constexpr uint32_t FIRST_VF_FN = 16, LAST_VF_FN = 46;
constexpr uint32_t VSIS = 384;
// Bit 31 of the tail register, above the ring index in the low bits. It is cleared by reading, so
// the driver sees a latched failure once.
constexpr uint32_t TAIL_ERROR = 0x80000000u;

// Operation codes the engine serves.
enum : uint8_t {
    OP_CREATE_QP = 0x00, OP_DESTROY_QP = 0x02, OP_CREATE_CQ = 0x03, OP_DESTROY_CQ = 0x05, OP_ALLOC_STAG = 0x09,
    OP_REG_MR = 0x0A, OP_QUERY_STAG = 0x0B, OP_REG_SMR = 0x0C, OP_DEALLOC_STAG = 0x0D, OP_LOCAL_MAC = 0x0E,
    OP_ARP = 0x0F, OP_ALLOC_LOCAL_MAC = 0x14, OP_CREATE_CEQ = 0x16, OP_DESTROY_CEQ = 0x18, OP_CREATE_AEQ = 0x19,
    OP_DESTROY_AEQ = 0x1B, OP_APBVT = 0x23, OP_NOP = 0x24, OP_QHASH = 0x25, OP_UPDATE_SDS = 0x1F, OP_QUERY_FPM = 0x20,
    OP_COMMIT_FPM = 0x21, OP_STATIC_PAGES = 0x2B, OP_PROFILE = 0x2D, OP_VF_PBLE_BP = 0x10,
};

// Object types of the host memory cache and their "pe_fpm" names.
enum : unsigned { T_QP = 0, T_CQ = 1, T_ARP = 4, T_APBVT = 5, T_MR = 6, T_XFFL = 8, T_Q1FL = 10, T_PBLE = 14 };
// Indexed by the object types above, so the order is fixed. The names also form configuration keys
// in apply_fpm, such as "qp_max" or "pble_log2", and appear in the commit log line.
constexpr const char *TYPE_NAMES[ProtocolEngine::TYPES] = {"qp", "cq", "srq", "hte", "arp", "apbvt", "mr", "xf", "xffl",
                                                           "q1", "q1fl", "timer", "fsimc", "fsiav", "pble"};
// Bits of a type's maximum in the query answer.
constexpr unsigned MAX_BITS[ProtocolEngine::TYPES] = {19, 18, 32, 32, 32, 0, 32, 32, 32, 32, 32, 32, 32, 32, 32};

// The object size the cache uses: fixed for APBVT, the free lists and the PBLEs, else 1 << log2.
uint64_t object_size(const ProtocolEngine::Fpm &fpm, unsigned type) {
    switch (type) {
        case T_APBVT: return 8192;
        case T_XFFL:
        case T_Q1FL: return 4;
        case T_PBLE: return 8;
        // A log2 of 9 gives 512-byte objects. The mask keeps the shift below 64, beyond which it
        // would be undefined.
        default: return 1ull << (fpm.log2[type] & 0x3F);
    }
}

// The statistics counters: name, register base of function 0, width; a function's counter lies 4 (32-bit) or
// 8 (64-bit) bytes per function number above the base.
struct Counter {
    const char *name;
    uint32_t base;
    bool wide;
};
// Function 2 finds TCPRTXSEG at 0x13600 + 4 * 2 = 0x13608 and IP4RXOCTS at 0x10200 + 8 * 2 =
// 0x10210, with the high half of the latter at 0x10214.
constexpr Counter COUNTERS[] = {
    {"IP4RXDISCARD", 0x10600, false}, {"IP4RXTRUNC", 0x10700, false},   {"IP4TXNOROUTE", 0x12E00, false},
    {"IP6RXDISCARD", 0x11200, false}, {"IP6RXTRUNC", 0x11300, false},   {"IP6TXNOROUTE", 0x12F00, false},
    {"TCPRTXSEG", 0x13600, false},    {"TCPRXOPTERR", 0x13200, false},  {"TCPRXPROTOERR", 0x13300, false},
    {"IP4RXOCTS", 0x10200, true},     {"IP4RXPKTS", 0x10400, true},     {"IP4RXFRAGS", 0x10800, true},
    {"IP4RXMCPKTS", 0x10C00, true},   {"IP4TXOCTS", 0x11A00, true},     {"IP4TXPKTS", 0x11C00, true},
    {"IP4TXFRAGS", 0x11E00, true},    {"IP4TXMCPKTS", 0x12200, true},   {"IP6RXOCTS", 0x10E00, true},
    {"IP6RXPKTS", 0x11000, true},     {"IP6RXFRAGS", 0x11400, true},    {"IP6RXMCPKTS", 0x11800, true},
    {"IP6TXOCTS", 0x12400, true},     {"IP6TXPKTS", 0x12600, true},     {"IP6TXFRAGS", 0x12800, true},
    {"TCPRXSEGS", 0x13000, true},     {"TCPTXSEG", 0x13400, true},      {"RDMARXRDS", 0x13E00, true},
    {"RDMARXSNDS", 0x14000, true},    {"RDMARXWRS", 0x13C00, true},     {"RDMATXRDS", 0x14400, true},
    {"RDMATXSNDS", 0x14600, true},    {"RDMATXWRS", 0x14200, true},     {"RDMAVBND", 0x14800, true},
    {"RDMAVINV", 0x14A00, true},
};

// Returns null for an unknown name, which is_counter reports as false and set_counter treats as
// nothing to do.
const Counter *find_counter(const std::string &name) {
    for (const Counter &counter : COUNTERS)
        if (name == counter.name) return &counter;
    return nullptr;
}

// The longest result is "0x" plus 16 digits and the terminator, 19 characters, so the buffer
// cannot truncate it.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Lets a caller test a name first, because neither the constructor nor set_counter reports one it
// does not know.
bool ProtocolEngine::is_counter(const std::string &name) { return find_counter(name) != nullptr; }

// Returns an empty string on success, else a message that starts with the offending key. Keys are
// written into fpm as the map is walked, so after an error the keys sorted before the bad one have
// already taken effect.
std::string ProtocolEngine::apply_fpm(Fpm &fpm, const std::map<std::string, uint64_t> &keys) {
    const std::pair<const char *, uint32_t *> limits[] = {
        {"first_sd_index", &fpm.first_sd_index}, {"max_sds", &fpm.max_sds},       {"xf_block_size", &fpm.xf_block_size},
        {"q1_block_size", &fpm.q1_block_size},   {"max_ceqs", &fpm.max_ceqs},     {"ht_multiplier", &fpm.ht_multiplier},
        {"timer_bucket", &fpm.timer_bucket},
    };
    // Runs parallel to limits, so both lists must keep the same order. The bounds match the field
    // widths query_fpm packs: a larger max_sds, for instance, would be cut by its 0x3FFF mask.
    const uint64_t limit_max[] = {0x3FFF, 0x3FFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF, 0xF, 0xFFFF};
    for (const auto &[key, value] : keys) {
        bool known = false;
        for (size_t i = 0; i < std::size(limits); ++i) {
            if (key != limits[i].first) continue;
            if (value > limit_max[i]) return key + ": at most " + std::to_string(limit_max[i]);
            *limits[i].second = static_cast<uint32_t>(value);
            known = true;
        }
        for (unsigned t = 0; t < TYPES && !known; ++t) {
            // This type has no keys: the query answer leaves it out and a commit grants exactly
            // one.
            if (t == T_APBVT) continue;
            if (key == std::string(TYPE_NAMES[t]) + "_max") {
                // With 19 bits, qp_max may reach 524287. Types listed with 32 bits take the first
                // branch, which keeps the value within the uint32_t it is stored in.
                if (value > (MAX_BITS[t] >= 32 ? 0xFFFFFFFFull : (1ull << MAX_BITS[t]) - 1))
                    return key + ": does not fit its " + std::to_string(MAX_BITS[t]) + " bits";
                fpm.max_cnt[t] = static_cast<uint32_t>(value);
                known = true;
            } else if (key == std::string(TYPE_NAMES[t]) + "_log2") {
                // object_size shifts 1 by this number, so 63 is the largest that stays inside 64
                // bits.
                if (value > 63) return key + ": at most 63";
                fpm.log2[t] = static_cast<uint8_t>(value);
                known = true;
            }
        }
        if (!known) return key + ": no such key";
    }
    return "";
}

// Parses "op:major:minor". Base 0 lets each number be decimal, 0x hexadecimal or 0-prefixed octal,
// so "0x20:1:010" gives 32, 1 and 8. The outputs are written only when the whole text is accepted.
bool ProtocolEngine::parse_error(const std::string &text, uint8_t &op, uint16_t &major, uint16_t &minor) {
    unsigned long values[3] = {};
    const char *at = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char *end = nullptr;
        // strtoul would skip a leading space and would wrap a negative number into a large
        // positive one, so both are turned away before the call.
        if (*at == '\0' || *at == '-' || *at == ' ') return false;
        values[i] = std::strtoul(at, &end, 0);
        // No digits, a missing colon after the first two numbers, or anything left after the third
        // is an error. "1:2" fails because its second number ends at the terminator.
        if (end == at || (i < 2 && *end != ':') || (i == 2 && *end != '\0')) return false;
        at = end + (i < 2 ? 1 : 0);
    }
    // The operation must fit the 6-bit field execute extracts, or the entry could never match. A
    // number too large for strtoul comes back as its maximum and fails these bounds too.
    if (values[0] > 0x3F || values[1] == 0 || values[1] > 0xFFFF || values[2] > 0xFFFF) return false;
    op = static_cast<uint8_t>(values[0]);
    major = static_cast<uint16_t>(values[1]);
    minor = static_cast<uint16_t>(values[2]);
    return true;
}

// Adds the registers and installs callbacks that capture this, so the engine must stay alive and
// at the same address for as long as the register file can call them.
ProtocolEngine::ProtocolEngine(Clock &clock, Platform &platform, RegisterFile &regs, unsigned function,
                               std::vector<std::string> &log, Faults faults,
                               const std::map<std::string, uint64_t> &counters, Fpm fpm)
    : clock_(clock), platform_(platform), regs_(regs), function_(function), log_(log), faults_(std::move(faults)),
      fpm_(fpm) {
    // These three switches are shorthand for forced errors, which execute looks up by operation.
    // emplace does not replace an entry already there, so an explicitly configured error for the
    // same operation wins.
    if (faults_.fpm_query_fails) faults_.errors.emplace(OP_QUERY_FPM, std::make_pair(MAJOR_BAD_WQE, MINOR_REFUSED));
    if (faults_.sd_update_fails) faults_.errors.emplace(OP_UPDATE_SDS, std::make_pair(MAJOR_BAD_WQE, MINOR_REFUSED));
    if (faults_.qp_create_error) faults_.errors.emplace(OP_CREATE_QP, std::make_pair(MAJOR_BAD_WQE, MINOR_REFUSED));
    // These registers merely hold what the driver writes. loopback_on peeks at the loopback set
    // when a send is served.
    for (uint32_t vsi = 0; vsi < VSIS; ++vsi) {
        regs.add({.offset = VSI_RDMA_CTRL + 4 * vsi, .name = "VSI_RDMA_CTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = VSI_LOOPBACK + 4 * vsi, .name = "VSI_LOOPBACK", .writable = 0xFFFFFFFF});
    }
    for (uint32_t fn = FIRST_VF_FN; fn <= LAST_VF_FN; ++fn)
        regs.add({.offset = VF_PD_INVALIDATE + 4 * fn, .name = "VF_PD_INVALIDATE", .writable = 0xFFFFFFFF,
                  .on_write = [this, fn](RegisterFile &, uint32_t, uint32_t after) {
                      // Nothing has to be dropped here, since backed reads page descriptors from
                      // memory on each check. A write of 0x00050003 logs sd 3, pd 5.
                      log_.push_back(name() + " fn " + std::to_string(fn) + " sd " + std::to_string(after & 0xFFF) +
                                     " pd " + std::to_string((after >> 16) & 0xFFFF) + " invalidated");
                  }});
    regs.add({.offset = QP_DOORBELL, .name = "PE_QP_DOORBELL", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { qp_doorbell(after); }});
    regs.add({.offset = CQ_ARM_DOORBELL, .name = "PE_CQ_ARM", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                  // The whole written value is taken as the queue number. Arming is logged and
                  // changes no state of the queue.
                  if (cqs_iw_.count(after) == 0) {
                      problem("cq arm doorbell for cq " + std::to_string(after) + ", which does not exist");
                      return;
                  }
                  log_.push_back(name() + " cq " + std::to_string(after) + " armed");
              }});
    regs.add({.offset = PE_ENABLE, .name = "PE_ENABLE", .reset = faults_.disabled ? 0u : 1u});
    // Both halves lead to the same handler, which joins them, so the driver may write them in
    // either order.
    regs.add({.offset = CQP_CTX_HIGH, .name = "CQP_CTX_HIGH", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { context_written("high", after); }});
    regs.add({.offset = CQP_CTX_LOW, .name = "CQP_CTX_LOW", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { context_written("low", after); }});
    regs.add({.offset = CQP_STATUS, .name = "CQP_STATUS"});
    regs.add({.offset = CQP_ERRCODES, .name = "CQP_ERRCODES"});
    // Reading takes away the error bit and leaves the ring index in place.
    regs.add({.offset = CQP_TAIL, .name = "CQP_TAIL", .clear_on_read = TAIL_ERROR});
    // Eleven writable bits carry heads up to 2047, the last index of the largest ring start
    // accepts.
    regs.add({.offset = CQP_DOORBELL, .name = "CQP_DOORBELL", .writable = 0x7FF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { doorbell(after); }});
    for (const Counter &counter : COUNTERS) {
        const uint32_t at = counter.base + (counter.wide ? 8 : 4) * function;
        // The lookup goes from the table to the presets, so a counter without a preset starts at
        // zero and an unknown preset name has no effect.
        auto preset = counters.find(counter.name);
        const uint64_t value = preset == counters.end() ? 0 : preset->second;
        regs.add({.offset = at, .name = counter.name, .reset = static_cast<uint32_t>(value)});
        // A 64-bit counter is two registers: the low half at its address and the high half 4 bytes
        // above.
        if (counter.wide) regs.add({.offset = at + 4, .name = counter.name, .reset = static_cast<uint32_t>(value >> 32)});
    }
}

// Uses the same address rule as the constructor, so it reaches the registers added there. A 32-bit
// counter keeps the low half of the value.
void ProtocolEngine::set_counter(const std::string &name, uint64_t value) {
    const Counter *counter = find_counter(name);
    if (counter == nullptr) return;
    const uint32_t at = counter->base + (counter->wide ? 8 : 4) * function_;
    regs_.poke(at, static_cast<uint32_t>(value));
    if (counter->wide) regs_.poke(at + 4, static_cast<uint32_t>(value >> 32));
}

DmaMemory &ProtocolEngine::dma() const { return platform_.pci->arena(); }

std::string ProtocolEngine::name() const { return "pe" + std::to_string(function_); }

// Records a broken driver rule under the "violation" prefix and does nothing else. Whether the
// command then fails is up to the caller.
void ProtocolEngine::problem(const std::string &text) {
    log_.push_back("violation " + name() + " " + text);
}

// Checks a range before the engine touches it and logs the reason itself, so a caller need only
// pass the failure on. The alignment must not be zero, as it is used as a divisor.
bool ProtocolEngine::usable(uint64_t address, uint64_t bytes, uint64_t alignment, const std::string &what) {
    if (!dma().contains(address, bytes) || !dma().allocated(address, bytes)) {
        problem(what + " " + hex(address) + " outside DMA memory");
        return false;
    }
    if (address % alignment != 0) {
        problem(what + " " + hex(address) + " not aligned to " + std::to_string(alignment));
        return false;
    }
    return true;
}

// Copies with memcpy because the address need not be a multiple of 8: the cache query and commit
// buffers are held to 4-byte alignment only. The range is not checked here, so callers test it
// first.
uint64_t ProtocolEngine::read64(uint64_t address) const {
    uint64_t value = 0;
    std::memcpy(&value, dma().host(address), sizeof value);
    return value;
}

void ProtocolEngine::write64(uint64_t address, uint64_t value) { std::memcpy(dma().host(address), &value, sizeof value); }

// ---- The control queue pair ----------------------------------------------------------------------------------------

void ProtocolEngine::context_written(const char *half, uint32_t value) {
    log_.push_back(name() + " cqp context " + half + " " + hex(value));
    // Both halves come from the register file rather than the argument, which relies on the new
    // value being stored before the callback runs.
    const uint64_t context = uint64_t{regs_.peek(CQP_CTX_HIGH)} << 32 | regs_.peek(CQP_CTX_LOW);
    // Outdates a pending start, a pending run of the control ring and pending queue pair work
    // alike, since each compares the number it captured.
    ++generation_;
    if (context == 0) {
        if (running_) log_.push_back(name() + " cqp destroyed");
        // Stopping affects the control ring and its completion queue. The tables of queue pairs,
        // regions and segments keep their contents, but queue pair work is not served while
        // running_ is false.
        running_ = false;
        has_ccq_ = false;
        regs_.poke(CQP_STATUS, 0);
        return;
    }
    // The status register then never turns to 1 for this context, so a polling driver sees an
    // engine that does not come up.
    if (faults_.never_ready) return;
    const uint64_t generation = generation_;
    clock_.schedule_in(START_NS, [this, generation, context] {
        if (generation == generation_) start(context);
    });
}

// Reads the ring size code from bits 11:8 of qword 0, the ring address from qword 1, and from
// qword 3 a value that complete echoes in each entry. A refusal leaves its reason in CQP_ERRCODES
// and does not touch the status register.
void ProtocolEngine::start(uint64_t context) {
    if (!usable(context, 64, 64, "cqp context")) {
        regs_.poke(CQP_ERRCODES, uint32_t{MAJOR_BAD_WQE} << 16 | MINOR_BAD_RING);
        return;
    }
    const uint64_t word0 = read64(context);
    const uint32_t encoded = static_cast<uint32_t>((word0 >> 8) & 0xF);
    sq_size_ = encoded == 0 ? 0 : 2u << encoded;  // 1: 4 WQEs, 2: 8, ... 10: 2048
    sq_pa_ = read64(context + 8);
    cqp_record_ = read64(context + 24);
    // Code 0 was mapped to size 0 and fails the lower bound; code 11 gives 4096 and fails the
    // upper one. The size is tested first so that the byte count given to usable is sensible.
    if (sq_size_ < 4 || sq_size_ > 2048 || !usable(sq_pa_, uint64_t{sq_size_} * 64, 64, "cqp ring")) {
        regs_.poke(CQP_ERRCODES, uint32_t{MAJOR_BAD_WQE} << 16 | MINOR_BAD_RING);
        return;
    }
    // A new ring starts at index 0 and expects valid bits of 1 on its first lap, so zeroed memory
    // reads as not yet posted.
    tail_ = head_ = 0;
    polarity_ = true;
    has_ccq_ = false;
    running_ = true;
    regs_.poke(CQP_TAIL, 0);
    regs_.poke(CQP_ERRCODES, 0);
    regs_.poke(CQP_STATUS, 1);
    log_.push_back(name() + " cqp running, context " + hex(context) + " ring " + hex(sq_pa_) + " size " + std::to_string(sq_size_));
}

// The head is the index after the last posted command. Since head equal to tail means empty, a
// ring of 4 can have at most 3 commands outstanding.
void ProtocolEngine::doorbell(uint32_t head) {
    if (!running_) {
        problem("cqp doorbell " + std::to_string(head) + " while no cqp runs");
        return;
    }
    if (head >= sq_size_) {
        problem("cqp doorbell " + std::to_string(head) + " past the ring of " + std::to_string(sq_size_));
        return;
    }
    // The head is not even recorded, so the posted commands are never fetched and the tail stands
    // still.
    if (faults_.stall) return;
    head_ = head;
    // One scheduled run is enough for several doorbells: later ones move head_, and the run reads
    // it when it begins.
    if (scheduled_) return;
    scheduled_ = true;
    const uint64_t generation = generation_;
    clock_.schedule_in(COMMAND_NS, [this, generation] {
        // Cleared before the generation test, because a run that turns out to be stale must still
        // let later doorbells schedule a new one.
        scheduled_ = false;
        if (generation == generation_ && running_) run();
    });
}

// Executes commands from the tail up to the head, publishing the tail and a completion after each,
// so the driver can follow progress command by command.
void ProtocolEngine::run() {
    while (tail_ != head_) {
        const uint64_t at = sq_pa_ + uint64_t{tail_} * 64;
        std::array<uint64_t, 8> wqe{};
        for (uint32_t q = 0; q < 8; ++q) wqe[q] = read64(at + 8 * q);
        // The expected valid bit flips with each lap, which tells fresh commands from leftovers.
        // In a ring of 4, indexes 0 to 3 need a 1 on the first lap and a 0 on the second. A
        // mismatch leaves the tail where it is, so the next doorbell looks at the same command
        // again.
        if (((wqe[3] >> 63) != 0) != polarity_) {
            problem("cqp wqe " + std::to_string(tail_) + " valid bit out of turn");
            return;
        }
        const uint32_t index = tail_;
        const Result result = execute(index, wqe);
        // Advanced before the register is written, so the driver reads the index after the
        // finished command. The index reported in the completion is the old one, saved above.
        tail_ = (tail_ + 1) % sq_size_;
        if (tail_ == 0) polarity_ = !polarity_;
        // A failed CCQ create is reported on the ring it names (if usable); another failure with no CCQ to report
        // it sets the tail's error bit until the tail is read.
        Cq named;
        const bool ccq_create = ((wqe[3] >> 32) & 0x3F) == OP_CREATE_CQ && (wqe[3] & 0x1FFFF) == 0;
        if (result.error && !has_ccq_ && ccq_create) {
            named.size = static_cast<uint32_t>(wqe[0]);
            named.base = wqe[4];
            named.entry_bytes = (wqe[3] >> 61) & 1 ? 64 : 32;
            // Tested without usable, which would log a violation. Size 0 afterwards marks that
            // there is no ring to report on, and the failure is latched in the tail instead.
            if (named.size == 0 || named.size > 0xFFFFF ||
                !dma().allocated(named.base, uint64_t{named.size} * named.entry_bytes))
                named.size = 0;
        }
        const bool latched = result.error && !has_ccq_ && named.size == 0;
        // The tail_error fault sets the bit for successful commands too.
        regs_.poke(CQP_TAIL, tail_ | (faults_.tail_error || latched ? TAIL_ERROR : 0u));
        // Major code in the high half, minor in the low half. A success does not clear it, so the
        // last failure stays readable until another failure or a new start.
        if (result.error) regs_.poke(CQP_ERRCODES, uint32_t{result.major} << 16 | result.minor);
        // Tested after execute, so creating the queue is reported on the queue just created, and
        // destroying it writes no entry.
        if (has_ccq_) {
            complete(index, result, ccq_);
            ccq_.head = (ccq_.head + 1) % ccq_.size;
            // Flipped after the entry is written, as the last slot of a lap still belongs to the
            // old polarity.
            if (ccq_.head == 0) ccq_.polarity = !ccq_.polarity;
        } else if (named.size != 0) {
            complete(index, result, named);
        }
    }
}

// Fills one entry at the queue's head and leaves advancing to the caller. The qword with the valid
// bit is written last, after the data it vouches for. Command 5 failing with major 1 and minor 3
// on a lap of polarity 1 gives 0x8080000500010003 there. For 64-byte entries the second half is
// left alone.
void ProtocolEngine::complete(uint32_t index, const Result &result, const Cq &cq) {
    const uint64_t entry = cq.base + uint64_t{cq.head} * cq.entry_bytes;
    write64(entry, 0);
    write64(entry + 8, cqp_record_);
    write64(entry + 16, result.value);
    write64(entry + 24, uint64_t{result.minor} | uint64_t{result.major} << 16 | uint64_t{index} << 32 |
                            (result.error ? 1ull << 55 : 0) | (cq.polarity ? 1ull << 63 : 0));
}

// ---- The host memory cache -------------------------------------------------------------------------------------------

// " fn <id>" for a command on another HMC function than this PCI function's own, else empty.
std::string ProtocolEngine::other_function(const std::array<uint64_t, 8> &wqe) const {
    const unsigned fn = static_cast<unsigned>(wqe[2] & 0xFF);
    return fn == function_ ? std::string() : " fn " + std::to_string(fn);
}

// Writes 16 qwords: segment limits in the first, 14 object types in the next, and the remaining
// limits in the last. Leaving out one type means qp to arp sit one qword above their type number,
// while mr and those after it sit exactly at theirs.
ProtocolEngine::Result ProtocolEngine::query_fpm(const std::array<uint64_t, 8> &wqe) {
    Result result;
    const uint64_t buffer = wqe[4];
    if (!usable(buffer, 128, 4, "fpm query buffer")) {
        result = {0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
        return result;
    }
    write64(buffer, uint64_t{fpm_.first_sd_index & 0x3FFF} | uint64_t{fpm_.max_sds & 0x3FFF} << 32);
    unsigned qword = 1;
    for (unsigned t = 0; t < TYPES; ++t) {
        if (t == T_APBVT) continue;
        // The free lists' high halves hold the block sizes instead of a log2 size (theirs is fixed at 4 bytes).
        uint64_t value = uint64_t{fpm_.max_cnt[t]} | uint64_t{fpm_.log2[t]} << 32;
        // Qword 8 is xffl and qword 10 is q1fl, which follows from the skip above. Another skipped
        // type would shift both.
        if (qword == 8) value = uint64_t{fpm_.max_cnt[t]} | uint64_t{fpm_.xf_block_size} << 32;
        if (qword == 10) value = uint64_t{fpm_.max_cnt[t]} | uint64_t{fpm_.q1_block_size} << 32;
        write64(buffer + 8 * qword, value);
        ++qword;
    }
    write64(buffer + 8 * 15, uint64_t{fpm_.max_ceqs & 0xFF} | uint64_t{fpm_.ht_multiplier & 0xF} << 16 |
                                 uint64_t{fpm_.timer_bucket & 0xFFFF} << 32);
    log_.push_back(name() + " fpm query" + other_function(wqe) + ": max sds " + std::to_string(fpm_.max_sds));
    return result;
}

// Reads the requested counts from the buffer and writes the granted layout back into the same
// qwords. Here a qword's position is the type number itself, apbvt included, unlike in the query
// answer.
ProtocolEngine::Result ProtocolEngine::commit_fpm(const std::array<uint64_t, 8> &wqe) {
    Result result;
    const uint64_t buffer = wqe[4];
    if (!usable(buffer, 128, 4, "fpm commit buffer")) {
        result = {0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
        return result;
    }
    // Each type's granted count (at most its maximum; one APBVT) packed from FPM address 0, 512-byte aligned. Another
    // function's commit (a VF's) is answered alike and leaves this function's layout as it was.
    const bool own = other_function(wqe).empty();
    uint64_t next = 0;
    std::string text = name() + " fpm commit" + other_function(wqe) + ":";
    for (unsigned t = 0; t < TYPES; ++t) {
        const uint64_t asked = read64(buffer + 8 * t) & 0xFFFFFFFF;
        const uint64_t count = t == T_APBVT ? 1 : std::min<uint64_t>(asked, fpm_.max_cnt[t]);
        // Updating these for another function would move the addresses backed computes for this
        // one.
        if (own) {
            granted_[t] = count;
            base_[t] = next;
        }
        // The base is given in 512-byte units, above the count. If 3 queue pairs of 512 bytes come
        // first, the cq qword carries base 3.
        write64(buffer + 8 * t, count | (next / 512) << 32);
        // Rounds up so that the next type starts on a 512-byte boundary: 5 objects of 64 bytes
        // take 320 bytes and advance the address by 512.
        next += (count * object_size(fpm_, t) + 511) & ~511ull;
        text += std::string(" ") + TYPE_NAMES[t] + " " + std::to_string(count);
    }
    // From now on backed really checks; before the first commit it accepts any object.
    if (own) committed_ = true;
    log_.push_back(text);
    return result;
}

// Applies a list of segment changes, each a command qword with the index and a data qword with the
// address and flags. An unreadable list is refused before anything changes, whereas a bad page
// inside the list fails the command but lets the other entries take effect.
ProtocolEngine::Result ProtocolEngine::update_sds(const std::array<uint64_t, 8> &wqe, uint64_t header) {
    Result result;
    // The first pair is taken unconditionally; the second and third count when bit 63 of their
    // command qword is set. Up to 8 more can follow from the buffer.
    std::vector<std::pair<uint64_t, uint64_t>> entries{{wqe[0], wqe[1]}};
    if ((wqe[4] >> 63) & 1) entries.emplace_back(wqe[4], wqe[5]);
    if ((wqe[6] >> 63) & 1) entries.emplace_back(wqe[6], wqe[7]);
    const unsigned in_buffer = static_cast<unsigned>(header & 0xF);
    if (in_buffer != 0) {
        // Qword 2 is shared: its low 6 bits name the function and the rest is the buffer address,
        // which is why they are masked off here.
        const uint64_t sdbuf = wqe[2] & ~0x3Full;
        if (in_buffer > 8 || !usable(sdbuf, 16ull * in_buffer, 8, "sd buffer")) {
            result = {0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
            return result;
        }
        for (unsigned i = 0; i < in_buffer; ++i) entries.emplace_back(read64(sdbuf + 16 * i), read64(sdbuf + 16 * i + 8));
    }
    // Segments belong to the HMC function of qword 2 (5:0): this PCI function's own, or a VF's.
    const unsigned fn = static_cast<unsigned>(wqe[2] & 0x3F);
    const std::string who = fn == function_ ? std::string() : " fn " + std::to_string(fn);
    const std::string who_sd = fn == function_ ? std::string("sd ") : "fn " + std::to_string(fn) + " sd ";
    for (const auto &[command, data] : entries) {
        const uint32_t index = static_cast<uint32_t>(command & 0x7FFF);
        // Joins function and index so that segments of different functions do not collide.
        // watch_frees relies on the index being the low 32 bits of the key.
        const uint64_t key = sd_key(fn, index);
        const bool set = (data & 1) != 0;
        const bool direct = (data & 2) != 0;
        if (!set) {
            // Clearing a segment that is not valid is logged as a violation, but the command still
            // succeeds.
            if (sds_.erase(key) == 0) problem(who_sd + std::to_string(index) + " cleared while not valid");
            log_.push_back(name() + who + " sd " + std::to_string(index) + " cleared");
            continue;
        }
        const uint64_t address = data & ~0xFFFull;
        if (sds_.count(key) != 0) problem(who_sd + std::to_string(index) + " set again while valid");
        // A direct segment maps 2 MiB of memory itself, while a paged one points to a 4096-byte
        // page of 512 descriptors, 8 bytes each.
        if (!usable(address, direct ? 0x200000 : 4096, 4096, "sd " + std::to_string(index) + " page")) {
            result = {0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
            continue;
        }
        sds_[key] = {direct, address};
        log_.push_back(name() + who + " sd " + std::to_string(index) + (direct ? " direct " : " paged ") + hex(address));
    }
    watch_frees();
    return result;
}

// Tells whether the cache address where an object begins is mapped by this function's own
// segments. It logs nothing and leaves the reason in why, which the caller in execute adds to its
// refusal.
bool ProtocolEngine::backed(unsigned type, uint64_t index, std::string &why) const {
    if (!committed_) return true;
    const uint64_t address = base_[type] + index * object_size(fpm_, type);
    // An address splits into segment and page: 0x403000 lies in segment 2 (bits 21 and up) at
    // descriptor 3 (bits 20:12).
    auto sd = sds_.find(sd_key(function_, static_cast<uint32_t>(address >> 21)));
    if (sd == sds_.end()) {
        why = std::string(TYPE_NAMES[type]) + " " + std::to_string(index) + " fpm " + hex(address) + ": no valid sd";
        return false;
    }
    if (sd->second.direct) return true;
    // Read from the driver's page at each check, so a descriptor the driver changes counts at
    // once, without a command.
    const uint64_t pd = read64(sd->second.address + 8 * ((address >> 12) & 0x1FF));
    if ((pd & 1) == 0) {
        why = std::string(TYPE_NAMES[type]) + " " + std::to_string(index) + " fpm " + hex(address) + ": no valid pd";
        return false;
    }
    return true;
}

// A block freed while a valid segment, or a valid page descriptor of one, still points into it.
void ProtocolEngine::watch_frees() {
    // Called from several commands, but one hook is enough; a second would report each violation
    // twice.
    if (watching_) return;
    watching_ = true;
    dma().watch_frees([this](uint64_t start, uint64_t bytes) {
        // Subtracting after the lower bound test avoids computing start + bytes, which could
        // overflow.
        auto inside = [start, bytes](uint64_t address) { return address >= start && address - start < bytes; };
        for (const auto &[id, qp] : qps_iw_) {
            for (const auto &[what, address] : {std::pair<const char *, uint64_t>{"host context", qp.context},
                                                {"shadow area", qp.shadow}, {"sq", qp.sq}, {"rq", qp.rq}})
                if (inside(address)) problem("qp " + std::to_string(id) + " " + what + " freed while the qp exists");
        }
        for (const auto &[id, cq] : cqs_iw_)
            if (inside(cq.base) || inside(cq.shadow)) problem("cq " + std::to_string(id) + " freed while the cq exists");
        // A tag that is allocated but not yet registered has no memory of its own, and its address
        // is just a placeholder zero.
        for (const auto &[index, region] : regions_)
            if (region.registered && inside(region.pa))
                problem("stag " + std::to_string(index) + " memory freed while registered");
        for (const auto &[key, sd] : sds_) {
            const uint32_t index = static_cast<uint32_t>(key & 0xFFFFFFFF);
            if (inside(sd.address)) problem("sd " + std::to_string(index) + " page " + hex(sd.address) + " freed while valid");
            // Direct segments have no descriptors, and a page that is no longer allocated must not
            // be read for them.
            if (sd.direct || !dma().allocated(sd.address, 4096)) continue;
            for (unsigned pd = 0; pd < 512; ++pd) {
                const uint64_t entry = read64(sd.address + 8 * pd);
                if ((entry & 1) != 0 && inside(entry & ~0xFFFull))
                    problem("sd " + std::to_string(index) + " pd " + std::to_string(pd) + " page " +
                            hex(entry & ~0xFFFull) + " freed while valid");
            }
        }
    });
}

// Dispatches on the 6-bit operation in bits 37:32 of the header, qword 3. The command is logged
// before anything can refuse it, so the log also shows failed ones. The returned Result tells run
// what to report; most commands change the tables only after their checks pass.
ProtocolEngine::Result ProtocolEngine::execute(uint32_t index, const std::array<uint64_t, 8> &wqe) {
    const uint64_t header = wqe[3];
    const uint8_t op = static_cast<uint8_t>((header >> 32) & 0x3F);
    log_.push_back(name() + " cqp op " + hex(op) + " wqe " + std::to_string(index));
    Result result;
    // Fills the shared result and returns a copy, so a case can refuse in a single return
    // statement.
    auto fail = [&result](uint16_t major, uint16_t minor) {
        result.error = true;
        result.major = major;
        result.minor = minor;
        return result;
    };
    // Checked before the dispatch, so a forced failure changes none of the tables.
    if (auto forced = faults_.errors.find(op); forced != faults_.errors.end())
        return fail(forced->second.first, forced->second.second);
    auto add = [&](std::set<uint32_t> &set, uint32_t id) { return set.insert(id).second ? result : fail(MAJOR_BAD_WQE, MINOR_EXISTS); };
    auto remove = [&](std::set<uint32_t> &set, uint32_t id) { return set.erase(id) != 0 ? result : fail(MAJOR_BAD_WQE, MINOR_NO_SUCH); };
    std::string why;
    // True means refuse: the object's cache address has no valid mapping, and the reason has been
    // logged.
    auto unbacked = [&](unsigned type, uint64_t object) {
        if (backed(type, object, why)) return false;
        log_.push_back(name() + " cqp op " + hex(op) + " refused: " + why);
        return true;
    };
    switch (op) {
        case OP_NOP: return result;
        case OP_QUERY_FPM: return query_fpm(wqe);
        case OP_COMMIT_FPM: return commit_fpm(wqe);
        case OP_UPDATE_SDS: return update_sds(wqe, header);
        case OP_STATIC_PAGES:
            log_.push_back(name() + " static hmc pages allocated");
            return result;
        case OP_PROFILE:
            log_.push_back(name() + " hmc profile " + std::to_string(wqe[2] & 0x7) + " vfs " +
                           std::to_string((wqe[2] >> 32) & 0x3F));
            return result;
        case OP_VF_PBLE_BP:
            log_.push_back(name() + " vf pble pages sd " + std::to_string((wqe[2] >> 32) & 0xFFF) + " first pd " +
                           std::to_string((wqe[2] >> 16) & 0x1FF) + " count " + std::to_string(wqe[2] & 0x3FF) +
                           " list " + hex(wqe[4] & ~0x7ull) + ((header >> 62) & 1 ? " invalidate" : ""));
            return result;
        case OP_CREATE_CQ: {
            const uint32_t id = static_cast<uint32_t>(header & 0x1FFFF);
            if (unbacked(T_CQ, id)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            // Other queues go to the data path's create_cq, which also demands a shadow area. The
            // backing check above applies to both kinds.
            if (id != 0) return create_cq(id, wqe);
            // CQ 0 is the CQP's own completion queue.
            Cq cq;
            cq.size = static_cast<uint32_t>(wqe[0]);
            cq.base = wqe[4];
            cq.shadow = wqe[5];
            cq.entry_bytes = (header >> 61) & 1 ? 64 : 32;
            // The ring must be aligned to its entry size, 32 or 64 bytes, and hold 1 to 0xFFFFF
            // entries.
            if (cq.size == 0 || cq.size > 0xFFFFF || !usable(cq.base, uint64_t{cq.size} * cq.entry_bytes, cq.entry_bytes, "ccq ring"))
                return fail(MAJOR_BAD_WQE, MINOR_BAD_RING);
            if (has_ccq_) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            ccq_ = cq;
            has_ccq_ = true;
            return result;
        }
        case OP_DESTROY_CQ: {
            const uint32_t id = static_cast<uint32_t>(header & 0x1FFFF);
            if (id != 0) {
                // Use by a queue pair is logged as a violation but does not stop the destroy. A
                // later completion for that pair is then caught by complete_iw, which finds no
                // queue.
                for (const auto &[qp_id, qp] : qps_iw_)
                    if (qp.send_cq == id || qp.receive_cq == id)
                        problem("cq " + std::to_string(id) + " destroyed while qp " + std::to_string(qp_id) + " uses it");
                if (cqs_iw_.erase(id) != 0) log_.push_back(name() + " cq " + std::to_string(id) + " destroyed");
                // cqs_ decides whether the command succeeds, while cqs_iw_ holds the ring details.
                // The two must be updated together.
                return remove(cqs_, id);
            }
            if (!has_ccq_) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            has_ccq_ = false;  // completes without an entry: there is no CCQ to write it to
            return result;
        }
        case OP_CREATE_CEQ: return add(ceqs_, static_cast<uint32_t>(header & 0xFF));
        case OP_DESTROY_CEQ: return remove(ceqs_, static_cast<uint32_t>(header & 0xFF));
        case OP_CREATE_AEQ:
            if (aeq_) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            aeq_ = true;
            return result;
        case OP_DESTROY_AEQ:
            if (!aeq_) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            aeq_ = false;
            return result;
        case OP_CREATE_QP: {
            const uint32_t id = static_cast<uint32_t>(header & 0x3FFFF);
            // Number 0 is refused, and serve depends on that: it uses 0 to mean that no peer was
            // found.
            if (id == 0) return fail(MAJOR_BAD_WQE, MINOR_BAD_ID);
            if (unbacked(T_QP, id)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            // Must come before create_qp, which would overwrite the stored entry and with it the
            // ring positions of a live queue pair.
            if (qps_.count(id) != 0) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            if (const Result made = create_qp(id, wqe); made.error) return made;
            return add(qps_, id);
        }
        case OP_DESTROY_QP: {
            const uint32_t id = static_cast<uint32_t>(header & 0x3FFFF);
            // Work already scheduled by a doorbell needs no cancelling, as serve looks the number
            // up again and returns if it is gone.
            if (qps_iw_.erase(id) != 0) log_.push_back(name() + " qp " + std::to_string(id) + " destroyed");
            return remove(qps_, id);
        }
        case OP_ALLOC_STAG: {
            const uint32_t tag = static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF);
            if (unbacked(T_MR, tag)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            if (stags_.count(tag) != 0) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            // Takes the tag with its length and protection domain but marks it unregistered, so
            // resolve refuses it until the register command supplies memory and key.
            regions_[tag] = Region{0, wqe[1] & 0x3FFFFFFFFFFFull, static_cast<uint16_t>((wqe[1] >> 48) & 0x7FFF), 0, false};
            log_.push_back(name() + " stag " + std::to_string(tag) + " allocated pd " + std::to_string(regions_[tag].pd));
            return add(stags_, tag);
        }
        case OP_REG_MR: {
            // A tag the allocate command took is bound to its memory; a new one is taken and bound at once.
            const uint32_t tag = static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF);
            if (unbacked(T_MR, tag)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            auto known = regions_.find(tag);
            // A registered tag cannot be rebound; it has to be deallocated first.
            if (known != regions_.end() && known->second.registered) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            Region region{wqe[4], wqe[1] & 0x3FFFFFFFFFFFull, static_cast<uint16_t>((wqe[1] >> 48) & 0x7FFF),
                          static_cast<uint8_t>(wqe[2] & 0xFF), true};
            if (((header >> 44) & 3) != 0) {
                problem("stag " + std::to_string(tag) + " registered through a PBLE list, which this model does not follow");
                return fail(MAJOR_BAD_WQE, MINOR_REFUSED);
            }
            // An empty region needs no memory, so its address is not checked. Other regions may
            // start at any byte.
            if (region.length != 0 && !usable(region.pa, region.length, 1, "stag " + std::to_string(tag) + " memory"))
                return fail(MAJOR_BAD_WQE, MINOR_BAD_RING);
            regions_[tag] = region;
            // For a tag taken by the allocate command this insert changes nothing, so its outcome
            // is ignored rather than treated as a duplicate.
            stags_.insert(tag);
            log_.push_back(name() + " stag " + std::to_string(tag) + " registered " + hex(region.pa) + " " +
                           std::to_string(region.length) + " bytes pd " + std::to_string(region.pd));
            return result;
        }
        case OP_REG_SMR:
            if (unbacked(T_MR, (wqe[2] >> 8) & 0xFFFFFF)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            return add(stags_, static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF));
        case OP_DEALLOC_STAG: {
            const uint32_t tag = static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF);
            if (regions_.erase(tag) != 0) log_.push_back(name() + " stag " + std::to_string(tag) + " deallocated");
            return remove(stags_, tag);
        }
        case OP_QUERY_STAG:
            if (stags_.count(static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF)) == 0) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            return result;
        case OP_ALLOC_LOCAL_MAC:
            for (uint32_t i = 0; i < local_macs_.size(); ++i) {
                if (!local_macs_[i]) {
                    local_macs_[i] = true;
                    // The driver learns which entry it got from the completion, whose third qword
                    // carries this value. The lowest free index is handed out first.
                    result.value = i;
                    log_.push_back(name() + " local mac " + std::to_string(i) + " allocated");
                    return result;
                }
            }
            return fail(MAJOR_BAD_WQE, MINOR_TABLE_FULL);
        case OP_LOCAL_MAC: {
            const uint32_t entry = static_cast<uint32_t>(header & 0x3F);
            if (!local_macs_[entry]) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            // Bit 62 frees the entry; otherwise the address is logged and not stored. Either way
            // the entry must have been allocated before.
            if ((header >> 62) & 1) {
                local_macs_[entry] = false;
                log_.push_back(name() + " local mac " + std::to_string(entry) + " deleted");
            } else {
                log_.push_back(name() + " local mac " + std::to_string(entry) + " set " + hex(wqe[4] & 0xFFFFFFFFFFFFull));
            }
            return result;
        }
        case OP_ARP: {
            const uint32_t entry = static_cast<uint32_t>(header & 0xFFF);
            // Bit 42 adds or replaces an entry, bit 44 only asks whether it exists, and neither
            // bit means delete. Add is tested first, so it wins if both are set.
            if ((header >> 42) & 1) {
                if (unbacked(T_ARP, entry)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
                arp_[entry] = wqe[2] & 0xFFFFFFFFFFFFull;
                log_.push_back(name() + " arp " + std::to_string(entry) + " added " + hex(arp_[entry]));
            } else if ((header >> 44) & 1) {
                if (arp_.count(entry) == 0) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            } else if (arp_.erase(entry) == 0) {
                return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            } else {
                log_.push_back(name() + " arp " + std::to_string(entry) + " deleted");
            }
            return result;
        }
        case OP_APBVT: {
            const uint32_t port = static_cast<uint32_t>(wqe[2] & 0xFFFF);
            // Only adding needs the table mapped. It is a single object, hence index 0.
            if ((header >> 62) & 1 && unbacked(T_APBVT, 0)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            // A port's bit stays set while any connection end that added it remains.
            if ((header >> 62) & 1) {
                ++ports_[port];
            } else {
                auto user = ports_.find(port);
                if (user == ports_.end()) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
                // A port added twice and removed once still has count 1. The entry goes at zero,
                // so one more removal reports that there is no such port.
                if (--user->second == 0) ports_.erase(user);
            }
            log_.push_back(name() + " port " + std::to_string(port) + ((header >> 62) & 1 ? " added" : " removed"));
            return result;
        }
        case OP_QHASH:
            ++qhash_entries_;
            return result;
        // The minor code carries the unknown operation itself, so the driver can see what was
        // refused.
        default: return fail(MAJOR_UNKNOWN_OP, op);
    }
}

// ---- iWARP queue pairs, completion queues and the data path --------------------------------------------------

namespace {

constexpr uint32_t VSI_LOOPBACK_BIT = 0x100000;
constexpr uint8_t WQE_SEND = 0x03, WQE_NOP = 0x0C, WQE_RECEIVE = 7;
constexpr uint64_t WQE_VALID = 1ull << 63;

// Both ends are inclusive: bits(0xABCD, 15, 12) is 0xA. The width must stay below 64, or the
// mask's shift is undefined.
uint64_t bits(uint64_t value, unsigned high, unsigned low) { return (value >> low) & ((1ull << (high - low + 1)) - 1); }

// The 32-byte slots a send WQE takes, from its header: an inline WQE by its data length, any other by its
// fragment count.
uint32_t wqe_slots(uint64_t header) {
    if ((header >> 57) & 1) {
        const uint64_t length = bits(header, 54, 48);
        // The first slot holds 16 data bytes beside the header and each further slot 32, hence the
        // steps 16, 48 and 80. A 20-byte inline send takes two slots.
        return length <= 16 ? 1 : length <= 48 ? 2 : length <= 80 ? 3 : 4;
    }
    const uint64_t fragments = bits(header, 40, 38) + 1;
    // The first slot has room for one 16-byte fragment and each further slot for two, so 4
    // fragments take 3 slots.
    return fragments <= 1 ? 1 : fragments <= 3 ? 2 : fragments <= 5 ? 3 : 4;
}

// Fragment k's byte offset in a WQE.
uint64_t fragment_offset(uint32_t k) { return k == 0 ? 0 : 32 + 16ull * (k - 1); }

}  // namespace

// Makes all its checks before touching the tables, so a refused create leaves nothing behind.
ProtocolEngine::Result ProtocolEngine::create_cq(uint32_t id, const std::array<uint64_t, 8> &wqe) {
    Result result;
    IwCq cq;
    cq.size = static_cast<uint32_t>(wqe[0]);
    cq.base = wqe[4];
    cq.shadow = wqe[5];
    cq.entry_bytes = (wqe[3] >> 61) & 1 ? 64 : 32;
    const std::string what = "cq " + std::to_string(id);
    if (((wqe[3] >> 47) & 1) != 0) {
        problem(what + " paged through a PBLE list, which this model does not follow");
        return {0, MAJOR_BAD_WQE, MINOR_REFUSED, true};
    }
    // complete_iw takes the driver's consumer index from the first qword of the shadow area, so
    // that memory must be readable as well as the ring.
    if (cq.size == 0 || cq.size > 0xFFFFF || !usable(cq.base, uint64_t{cq.size} * cq.entry_bytes, cq.entry_bytes, what + " ring") ||
        !usable(cq.shadow, 64, 8, what + " shadow area"))
        return {0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
    // A duplicate has to be caught before the assignment below, which would reset the head and
    // polarity of a queue in use.
    if (!cqs_.insert(id).second) return {0, MAJOR_BAD_WQE, MINOR_EXISTS, true};
    cqs_iw_[id] = cq;
    watch_frees();
    log_.push_back(name() + " cq " + std::to_string(id) + " created: ring " + hex(cq.base) + " size " +
                   std::to_string(cq.size));
    return result;
}

// The command supplies two addresses, and the rest comes from the 248-byte host context, 31
// qwords. Its fields are copied once, so later changes the driver makes to the context are not
// seen.
ProtocolEngine::Result ProtocolEngine::create_qp(uint32_t id, const std::array<uint64_t, 8> &wqe) {
    const Result refused{0, MAJOR_BAD_WQE, MINOR_BAD_RING, true};
    const std::string what = "qp " + std::to_string(id);
    IwQp qp;
    qp.context = wqe[2];
    qp.shadow = wqe[5];
    if (!usable(qp.context, 248, 8, what + " host context") || !usable(qp.shadow, 64, 8, what + " shadow area"))
        return refused;
    std::array<uint64_t, 31> ctx{};
    for (uint32_t q = 0; q < ctx.size(); ++q) ctx[q] = read64(qp.context + 8 * q);
    qp.sq = ctx[1];
    qp.rq = ctx[2];
    // Both codes count 32-byte units as 4 << code, and code 0 means no ring and is refused below.
    // Send code 1 gives 8 slots. Receive code 2 gives 16 units, or 512 bytes, which is 8 entries
    // when each takes 64 bytes.
    const unsigned sq_code = static_cast<unsigned>(bits(ctx[3], 15, 12)), rq_code = static_cast<unsigned>(bits(ctx[3], 11, 8));
    qp.sq_slots = sq_code == 0 ? 0 : 4u << sq_code;
    qp.rq_wqe_bytes = 32u << bits(ctx[0], 9, 8);
    qp.rq_entries = rq_code == 0 ? 0 : (4u << rq_code) * 32 / qp.rq_wqe_bytes;
    qp.src_port = static_cast<uint16_t>(bits(ctx[3], 47, 32));
    qp.dst_port = static_cast<uint16_t>(bits(ctx[3], 63, 48));
    qp.dest_ip = static_cast<uint32_t>(ctx[4]);
    qp.pd = static_cast<uint16_t>(bits(ctx[7], 62, 48));
    qp.send_cq = static_cast<uint32_t>(bits(ctx[17], 16, 0));
    qp.receive_cq = static_cast<uint32_t>(bits(ctx[17], 48, 32));
    qp.completion_context = ctx[21];
    if (qp.sq_slots < 4 || qp.rq_entries < 1 || !usable(qp.sq, uint64_t{qp.sq_slots} * 32, 32, what + " sq") ||
        !usable(qp.rq, uint64_t{qp.rq_entries} * qp.rq_wqe_bytes, 32, what + " rq"))
        return refused;
    // Queue 0 never enters cqs_iw_, so a queue pair cannot complete on the control ring's own
    // completion queue.
    for (uint32_t cq : {qp.send_cq, qp.receive_cq}) {
        if (cqs_iw_.count(cq) == 0) {
            problem(what + " names cq " + std::to_string(cq) + ", which does not exist");
            return {0, MAJOR_BAD_WQE, MINOR_NO_SUCH, true};
        }
    }
    // Slot 0 is the connection message's: the engine's send queue starts at slot 1.
    write64(qp.shadow, qp.sq_tail);
    // Stored after the last check, so serve finds only queue pairs whose rings and completion
    // queues were verified at creation.
    qps_iw_[id] = qp;
    watch_frees();
    log_.push_back(name() + " " + what + " created: sq " + hex(qp.sq) + " " + std::to_string(qp.sq_slots) + " slots, rq " +
                   hex(qp.rq) + " " + std::to_string(qp.rq_entries) + " x " + std::to_string(qp.rq_wqe_bytes) + ", pd " +
                   std::to_string(qp.pd) + ", cqs " + std::to_string(qp.send_cq) + "/" + std::to_string(qp.receive_cq) +
                   ", ports " + std::to_string(qp.src_port) + "/" + std::to_string(qp.dst_port) + ", dest " + hex(qp.dest_ip) +
                   ", context " + hex(qp.completion_context));
    return {};
}

// The low 18 bits name the queue pair. No ring position is passed: serve finds new work by its
// valid bits.
void ProtocolEngine::qp_doorbell(uint32_t value) {
    const uint32_t id = value & 0x3FFFF;
    if (qps_iw_.count(id) == 0) {
        problem("qp doorbell " + hex(value) + " for a queue pair that does not exist");
        return;
    }
    // A number already in the set has work scheduled, and that work will pick up whatever was
    // posted in the meantime.
    if (!doorbells_.insert(id).second) return;
    const uint64_t generation = generation_;
    clock_.schedule_in(WORK_NS, [this, id, generation] {
        // Removed before serving and regardless of the generation; otherwise later doorbells for
        // this queue pair would be swallowed.
        doorbells_.erase(id);
        if (generation == generation_ && running_) serve(id);
    });
}

// One interface with the bit set is enough, since queue pairs are not tied to a particular one
// here.
bool ProtocolEngine::loopback_on() const {
    for (uint32_t vsi = 0; vsi < VSIS; ++vsi)
        if ((regs_.peek(VSI_LOOPBACK + 4 * vsi) & VSI_LOOPBACK_BIT) != 0) return true;
    return false;
}

// Turns a fragment's tag and offset into a DMA address, or gives the completion code for the first
// rule broken: tag and key, then protection domain, then bounds. A stag of 0x12345 means tag 0x123
// with key 0x45.
bool ProtocolEngine::resolve(uint32_t stag, uint64_t offset, uint64_t length, uint16_t pd, uint64_t &address,
                             uint8_t &why) const {
    auto region = regions_.find(stag >> 8);
    if (region == regions_.end() || !region->second.registered || region->second.key != (stag & 0xFF)) {
        why = CQE_BAD_STAG;
        return false;
    }
    if (region->second.pd != pd) {
        why = CQE_OTHER_PD;
        return false;
    }
    // Written as a subtraction so that a huge offset plus length cannot wrap around. With a
    // 4096-byte region and offset 4000, a length of 100 exceeds the 96 bytes left.
    if (offset > region->second.length || length > region->second.length - offset) {
        why = CQE_BOUNDS;
        return false;
    }
    address = region->second.pa + offset;  // zero-based: the fragment's address is an offset into the region
    return true;
}

// Collects the payload of a send into data. On failure data may already hold earlier fragments, so
// the caller must not use it.
bool ProtocolEngine::gather(const IwQp &qp, uint64_t wqe, uint32_t count, std::vector<uint8_t> &data, uint8_t &why) {
    const uint64_t header = read64(wqe + 24);
    if ((header >> 57) & 1) {
        const uint32_t length = static_cast<uint32_t>(bits(header, 54, 48));
        // Inline bytes go around the header at offsets 16 to 31: byte 15 is read from offset 15
        // and byte 16 from offset 32. They need no tag check, as they lie in the ring itself.
        for (uint32_t k = 0; k < length; ++k) data.push_back(*dma().host(wqe + (k < 16 ? k : k + 16)));
        return true;
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t offset = read64(wqe + fragment_offset(k)), word = read64(wqe + fragment_offset(k) + 8);
        const uint32_t length = static_cast<uint32_t>(word), stag = static_cast<uint32_t>(word >> 32);
        uint64_t address = 0;
        // An empty fragment is skipped before its tag is looked at, so the tag need not be valid.
        if (length == 0) continue;
        if (!resolve(stag, offset, length, qp.pd, address, why)) return false;
        const uint8_t *from = dma().host(address);
        data.insert(data.end(), from, from + length);
    }
    return true;
}

// Spreads the payload over the receive fragments in order: 100 bytes into two fragments of 64 fill
// the first and put 36 in the second. With just one such fragment, 36 bytes remain and the result
// is CQE_LENGTH, though the first 64 were written. An empty payload succeeds without looking at
// any fragment.
bool ProtocolEngine::scatter(const IwQp &qp, uint64_t wqe, uint32_t count, const std::vector<uint8_t> &data, uint8_t &why) {
    uint64_t done = 0;
    for (uint32_t k = 0; k < count && done < data.size(); ++k) {
        const uint64_t offset = read64(wqe + fragment_offset(k)), word = read64(wqe + fragment_offset(k) + 8);
        const uint64_t length = std::min<uint64_t>(static_cast<uint32_t>(word), data.size() - done);
        const uint32_t stag = static_cast<uint32_t>(word >> 32);
        uint64_t address = 0;
        if (length == 0) continue;
        if (!resolve(stag, offset, length, qp.pd, address, why)) return false;
        std::memcpy(dma().host(address), data.data() + done, length);
        done += length;
    }
    if (done < data.size()) {
        why = CQE_LENGTH;
        return false;
    }
    return true;
}

// Writes one data path entry and advances the queue. The completion is taken by value, so the
// cqe_error change below stays in the entry and does not reach the caller.
void ProtocolEngine::complete_iw(uint32_t qp_id, const IwQp &qp, uint32_t cq_id, Completion completion) {
    auto found = cqs_iw_.find(cq_id);
    if (found == cqs_iw_.end()) {
        problem("qp " + std::to_string(qp_id) + " completes on cq " + std::to_string(cq_id) + ", which does not exist");
        return;
    }
    IwCq &cq = found->second;
    // The software head the driver last wrote: one entry always stays free.
    const uint32_t consumed = static_cast<uint32_t>(read64(cq.shadow) % cq.size);
    // In a ring of 4 with head 3 and consumer index 0 the queue counts as full, since head equal
    // to the consumer index has to mean empty.
    if ((cq.head + 1) % cq.size == consumed) {
        problem("cq " + std::to_string(cq_id) + " overflows: a completion of qp " + std::to_string(qp_id) + " is lost");
        return;
    }
    if (faults_.cqe_error && !completion.error) {
        completion.error = true;
        completion.major = CQE_MAJOR;
        completion.minor = CQE_FLUSHED;
    }
    const uint64_t entry = cq.base + uint64_t{cq.head} * cq.entry_bytes;
    write64(entry, completion.bytes);
    write64(entry + 8, qp.completion_context);
    write64(entry + 16, uint64_t{qp_id & 0x3FFFF} << 32);
    // The operation and bit 62 are set for sends alone, which is how a reader tells the two
    // directions apart. The valid bit goes out with this last qword, after the others.
    write64(entry + 24, uint64_t{completion.minor} | uint64_t{completion.major} << 16 |
                            uint64_t{completion.wqe_index & 0x3FFF} << 32 | (completion.error ? 1ull << 55 : 0) |
                            (completion.send_queue ? uint64_t{completion.op & 0x3Fu} << 56 | 1ull << 62 : 0) |
                            (cq.polarity ? WQE_VALID : 0));
    cq.head = (cq.head + 1) % cq.size;
    if (cq.head == 0) cq.polarity = !cq.polarity;
    ++completions_written_;
    log_.push_back(name() + " cq " + std::to_string(cq_id) + " completion: qp " + std::to_string(qp_id) +
                   (completion.send_queue ? " sq wqe " : " rq wqe ") + std::to_string(completion.wqe_index) +
                   (completion.error ? " error " + std::to_string(completion.major) + "/" + std::to_string(completion.minor)
                                     : ""));
}

// Works through the send ring from the tail while the valid bits match the lap, then publishes the
// tail in the shadow area. It stops early at a send whose peer has no receive ready, so sends are
// never reordered.
void ProtocolEngine::serve(uint32_t id) {
    auto found = qps_iw_.find(id);
    if (found == qps_iw_.end()) return;
    IwQp &qp = found->second;
    const std::string who = name() + " qp " + std::to_string(id);
    for (uint32_t served = 0; served < qp.sq_slots; ++served) {
        const uint64_t wqe = qp.sq + uint64_t{qp.sq_tail} * 32;
        const uint64_t header = read64(wqe + 24);
        if (((header & WQE_VALID) != 0) != qp.sq_polarity) break;
        const uint8_t op = static_cast<uint8_t>(bits(header, 37, 32));
        const uint32_t slots = wqe_slots(header), index = qp.sq_tail;
        // Slots are 32 bytes, so a block is 4 of them: two slots at index 2 fit, at index 3 they
        // do not. Ring sizes are multiples of 4, so this rule also keeps a WQE from running past
        // the end of the ring.
        if ((index % 4) + slots > 4) {
            problem("qp " + std::to_string(id) + " sq wqe " + std::to_string(index) + " crosses a 128-byte block");
            break;
        }
        Completion sent;
        sent.send_queue = true;
        sent.op = op;
        sent.wqe_index = index;
        // Bit 62 asks for a completion entry. Without it the WQE is consumed with no entry on the
        // send queue's side.
        const bool signaled = ((header >> 62) & 1) != 0;
        bool consumed = true;
        if (op == WQE_NOP) {
            // Padding: stepped over.
        } else if (op != WQE_SEND) {
            // Consumed with an error rather than left in place, so the WQEs behind it are still
            // reached.
            problem("qp " + std::to_string(id) + " sq wqe " + std::to_string(index) + " operation " + hex(op) +
                    " is not served by this model");
            sent.error = true;
            sent.major = CQE_MAJOR;
            sent.minor = CQE_NOT_SERVED;
            if (signaled) complete_iw(id, qp, qp.send_cq, sent);
        } else if (faults_.drop_send) {
            // The send is consumed with neither data moved nor a completion written, so the driver
            // sees it vanish.
            log_.push_back(who + " send sq wqe " + std::to_string(index) + " dropped");
        } else {
            const uint32_t fragments = static_cast<uint32_t>(bits(header, 40, 38)) + 1;
            std::vector<uint8_t> data;
            uint8_t why = 0;
            // The peer: with VSI loopback on, the queue pair whose TCP context mirrors this one's.
            uint32_t peer_id = 0;
            // Ports must be crossed, so 5000/6000 pairs with 6000/5000, and the destination
            // addresses must differ. If several match, the last one in the table's order is used.
            for (const auto &[other_id, other] : qps_iw_)
                if (other_id != id && other.src_port == qp.dst_port && other.dst_port == qp.src_port &&
                    other.dest_ip != qp.dest_ip)
                    peer_id = other_id;
            // Done before the peer is examined, so a bad fragment is reported even when there is
            // no peer.
            if (!gather(qp, wqe, fragments, data, why)) {
                sent.error = true;
                sent.major = CQE_MAJOR;
                sent.minor = why;
            } else if (!loopback_on() || peer_id == 0) {
                log_.push_back(who + " send sq wqe " + std::to_string(index) + ": no peer on the loopback");
                sent.error = true;
                sent.major = CQE_MAJOR;
                sent.minor = CQE_NO_PEER;
            } else {
                // The peer number came from this table, so the lookup finds an existing entry and
                // inserts nothing. A reference is needed because the receive position advances
                // below.
                IwQp &peer = qps_iw_[peer_id];
                const uint64_t rwqe = peer.rq + uint64_t{peer.rq_tail} * peer.rq_wqe_bytes;
                const uint64_t rheader = read64(rwqe + 24);
                if (((rheader & WQE_VALID) != 0) != peer.rq_polarity) {
                    // No receive posted: the send waits at the tail for the next doorbell.
                    log_.push_back(who + " send sq wqe " + std::to_string(index) + " waits for a receive of qp " +
                                   std::to_string(peer_id));
                    // The tail stays put, so the whole send, gathering included, is repeated when
                    // this queue pair is served again.
                    consumed = false;
                } else {
                    Completion received;
                    // Reported in 32-byte units to match the send side: entry 3 of a ring with
                    // 64-byte entries gives 6.
                    received.wqe_index = peer.rq_tail * peer.rq_wqe_bytes / 32;
                    received.op = WQE_RECEIVE;
                    if (!scatter(peer, rwqe, static_cast<uint32_t>(bits(rheader, 40, 38)) + 1, data, why)) {
                        // Both ends get the same code, and the receive is used up all the same.
                        // Its byte count is set only on success.
                        sent.error = received.error = true;
                        sent.major = received.major = CQE_MAJOR;
                        sent.minor = received.minor = why;
                    } else {
                        received.bytes = static_cast<uint32_t>(data.size());
                        if (faults_.corrupt_receive && !data.empty()) {
                            // The first fragment's middle byte, inverted where it landed.
                            const uint64_t word = read64(rwqe + 8);
                            uint64_t address = 0;
                            uint8_t ignored = 0;
                            if (resolve(static_cast<uint32_t>(word >> 32), read64(rwqe), 1, peer.pd, address, ignored)) {
                                // For 100 bytes landing in a first fragment of 64, the byte at
                                // offset 32 is inverted.
                                const uint64_t at = address + std::min<uint64_t>(data.size(), static_cast<uint32_t>(word)) / 2;
                                *dma().host(at) = static_cast<uint8_t>(~*dma().host(at));
                            }
                        }
                    }
                    log_.push_back(who + " send sq wqe " + std::to_string(index) + " -> qp " + std::to_string(peer_id) +
                                   " rq wqe " + std::to_string(peer.rq_tail) + ", " + std::to_string(data.size()) + " bytes");
                    complete_iw(peer_id, peer, peer.receive_cq, received);
                    // Advanced after the completion, which had to report the old position. The
                    // polarity flips at the wrap, as on the send ring.
                    peer.rq_tail = (peer.rq_tail + 1) % peer.rq_entries;
                    if (peer.rq_tail == 0) peer.rq_polarity = !peer.rq_polarity;
                    ++sends_served_;
                }
            }
            if (consumed && signaled) complete_iw(id, qp, qp.send_cq, sent);
        }
        if (!consumed) break;
        // From slot 14 of 16, a two-slot WQE brings the tail to exactly 0 and flips the polarity.
        // The block rule above guarantees that a wrap lands on 0 and never beyond it, so no flip
        // is missed.
        qp.sq_tail = (qp.sq_tail + slots) % qp.sq_slots;
        if (qp.sq_tail == 0) qp.sq_polarity = !qp.sq_polarity;
    }
    // The hardware's SQ tail, where the driver's doorbell rule reads it.
    write64(qp.shadow, qp.sq_tail & 0x3FFF);
}

}  // namespace sim
