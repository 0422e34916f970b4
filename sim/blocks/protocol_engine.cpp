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

const Counter *find_counter(const std::string &name) {
    for (const Counter &counter : COUNTERS)
        if (name == counter.name) return &counter;
    return nullptr;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

bool ProtocolEngine::is_counter(const std::string &name) { return find_counter(name) != nullptr; }

std::string ProtocolEngine::apply_fpm(Fpm &fpm, const std::map<std::string, uint64_t> &keys) {
    const std::pair<const char *, uint32_t *> limits[] = {
        {"first_sd_index", &fpm.first_sd_index}, {"max_sds", &fpm.max_sds},       {"xf_block_size", &fpm.xf_block_size},
        {"q1_block_size", &fpm.q1_block_size},   {"max_ceqs", &fpm.max_ceqs},     {"ht_multiplier", &fpm.ht_multiplier},
        {"timer_bucket", &fpm.timer_bucket},
    };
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
            if (t == T_APBVT) continue;
            if (key == std::string(TYPE_NAMES[t]) + "_max") {
                if (value > (MAX_BITS[t] >= 32 ? 0xFFFFFFFFull : (1ull << MAX_BITS[t]) - 1))
                    return key + ": does not fit its " + std::to_string(MAX_BITS[t]) + " bits";
                fpm.max_cnt[t] = static_cast<uint32_t>(value);
                known = true;
            } else if (key == std::string(TYPE_NAMES[t]) + "_log2") {
                if (value > 63) return key + ": at most 63";
                fpm.log2[t] = static_cast<uint8_t>(value);
                known = true;
            }
        }
        if (!known) return key + ": no such key";
    }
    return "";
}

bool ProtocolEngine::parse_error(const std::string &text, uint8_t &op, uint16_t &major, uint16_t &minor) {
    unsigned long values[3] = {};
    const char *at = text.c_str();
    for (int i = 0; i < 3; ++i) {
        char *end = nullptr;
        if (*at == '\0' || *at == '-' || *at == ' ') return false;
        values[i] = std::strtoul(at, &end, 0);
        if (end == at || (i < 2 && *end != ':') || (i == 2 && *end != '\0')) return false;
        at = end + (i < 2 ? 1 : 0);
    }
    if (values[0] > 0x3F || values[1] == 0 || values[1] > 0xFFFF || values[2] > 0xFFFF) return false;
    op = static_cast<uint8_t>(values[0]);
    major = static_cast<uint16_t>(values[1]);
    minor = static_cast<uint16_t>(values[2]);
    return true;
}

ProtocolEngine::ProtocolEngine(Clock &clock, Platform &platform, RegisterFile &regs, unsigned function,
                               std::vector<std::string> &log, Faults faults,
                               const std::map<std::string, uint64_t> &counters, Fpm fpm)
    : clock_(clock), platform_(platform), regs_(regs), function_(function), log_(log), faults_(std::move(faults)),
      fpm_(fpm) {
    if (faults_.fpm_query_fails) faults_.errors.emplace(OP_QUERY_FPM, std::make_pair(MAJOR_BAD_WQE, MINOR_REFUSED));
    if (faults_.sd_update_fails) faults_.errors.emplace(OP_UPDATE_SDS, std::make_pair(MAJOR_BAD_WQE, MINOR_REFUSED));
    for (uint32_t vsi = 0; vsi < VSIS; ++vsi) {
        regs.add({.offset = VSI_RDMA_CTRL + 4 * vsi, .name = "VSI_RDMA_CTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = VSI_LOOPBACK + 4 * vsi, .name = "VSI_LOOPBACK", .writable = 0xFFFFFFFF});
    }
    for (uint32_t fn = FIRST_VF_FN; fn <= LAST_VF_FN; ++fn)
        regs.add({.offset = VF_PD_INVALIDATE + 4 * fn, .name = "VF_PD_INVALIDATE", .writable = 0xFFFFFFFF,
                  .on_write = [this, fn](RegisterFile &, uint32_t, uint32_t after) {
                      log_.push_back(name() + " fn " + std::to_string(fn) + " sd " + std::to_string(after & 0xFFF) +
                                     " pd " + std::to_string((after >> 16) & 0xFFFF) + " invalidated");
                  }});
    regs.add({.offset = PE_ENABLE, .name = "PE_ENABLE", .reset = faults_.disabled ? 0u : 1u});
    regs.add({.offset = CQP_CTX_HIGH, .name = "CQP_CTX_HIGH", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { context_written("high", after); }});
    regs.add({.offset = CQP_CTX_LOW, .name = "CQP_CTX_LOW", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { context_written("low", after); }});
    regs.add({.offset = CQP_STATUS, .name = "CQP_STATUS"});
    regs.add({.offset = CQP_ERRCODES, .name = "CQP_ERRCODES"});
    regs.add({.offset = CQP_TAIL, .name = "CQP_TAIL", .clear_on_read = TAIL_ERROR});
    regs.add({.offset = CQP_DOORBELL, .name = "CQP_DOORBELL", .writable = 0x7FF,
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { doorbell(after); }});
    for (const Counter &counter : COUNTERS) {
        const uint32_t at = counter.base + (counter.wide ? 8 : 4) * function;
        auto preset = counters.find(counter.name);
        const uint64_t value = preset == counters.end() ? 0 : preset->second;
        regs.add({.offset = at, .name = counter.name, .reset = static_cast<uint32_t>(value)});
        if (counter.wide) regs.add({.offset = at + 4, .name = counter.name, .reset = static_cast<uint32_t>(value >> 32)});
    }
}

void ProtocolEngine::set_counter(const std::string &name, uint64_t value) {
    const Counter *counter = find_counter(name);
    if (counter == nullptr) return;
    const uint32_t at = counter->base + (counter->wide ? 8 : 4) * function_;
    regs_.poke(at, static_cast<uint32_t>(value));
    if (counter->wide) regs_.poke(at + 4, static_cast<uint32_t>(value >> 32));
}

DmaMemory &ProtocolEngine::dma() const { return platform_.pci->arena(); }

std::string ProtocolEngine::name() const { return "pe" + std::to_string(function_); }

void ProtocolEngine::problem(const std::string &text) {
    log_.push_back("violation " + name() + " " + text);
}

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

uint64_t ProtocolEngine::read64(uint64_t address) const {
    uint64_t value = 0;
    std::memcpy(&value, dma().host(address), sizeof value);
    return value;
}

void ProtocolEngine::write64(uint64_t address, uint64_t value) { std::memcpy(dma().host(address), &value, sizeof value); }

// ---- The control queue pair ----------------------------------------------------------------------------------------

void ProtocolEngine::context_written(const char *half, uint32_t value) {
    log_.push_back(name() + " cqp context " + half + " " + hex(value));
    const uint64_t context = uint64_t{regs_.peek(CQP_CTX_HIGH)} << 32 | regs_.peek(CQP_CTX_LOW);
    ++generation_;
    if (context == 0) {
        if (running_) log_.push_back(name() + " cqp destroyed");
        running_ = false;
        has_ccq_ = false;
        regs_.poke(CQP_STATUS, 0);
        return;
    }
    if (faults_.never_ready) return;
    const uint64_t generation = generation_;
    clock_.schedule_in(START_NS, [this, generation, context] {
        if (generation == generation_) start(context);
    });
}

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
    if (sq_size_ < 4 || sq_size_ > 2048 || !usable(sq_pa_, uint64_t{sq_size_} * 64, 64, "cqp ring")) {
        regs_.poke(CQP_ERRCODES, uint32_t{MAJOR_BAD_WQE} << 16 | MINOR_BAD_RING);
        return;
    }
    tail_ = head_ = 0;
    polarity_ = true;
    has_ccq_ = false;
    running_ = true;
    regs_.poke(CQP_TAIL, 0);
    regs_.poke(CQP_ERRCODES, 0);
    regs_.poke(CQP_STATUS, 1);
    log_.push_back(name() + " cqp running, context " + hex(context) + " ring " + hex(sq_pa_) + " size " + std::to_string(sq_size_));
}

void ProtocolEngine::doorbell(uint32_t head) {
    if (!running_) {
        problem("cqp doorbell " + std::to_string(head) + " while no cqp runs");
        return;
    }
    if (head >= sq_size_) {
        problem("cqp doorbell " + std::to_string(head) + " past the ring of " + std::to_string(sq_size_));
        return;
    }
    if (faults_.stall) return;
    head_ = head;
    if (scheduled_) return;
    scheduled_ = true;
    const uint64_t generation = generation_;
    clock_.schedule_in(COMMAND_NS, [this, generation] {
        scheduled_ = false;
        if (generation == generation_ && running_) run();
    });
}

void ProtocolEngine::run() {
    while (tail_ != head_) {
        const uint64_t at = sq_pa_ + uint64_t{tail_} * 64;
        std::array<uint64_t, 8> wqe{};
        for (uint32_t q = 0; q < 8; ++q) wqe[q] = read64(at + 8 * q);
        if (((wqe[3] >> 63) != 0) != polarity_) {
            problem("cqp wqe " + std::to_string(tail_) + " valid bit out of turn");
            return;
        }
        const uint32_t index = tail_;
        const Result result = execute(index, wqe);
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
            if (named.size == 0 || named.size > 0xFFFFF ||
                !dma().allocated(named.base, uint64_t{named.size} * named.entry_bytes))
                named.size = 0;
        }
        const bool latched = result.error && !has_ccq_ && named.size == 0;
        regs_.poke(CQP_TAIL, tail_ | (faults_.tail_error || latched ? TAIL_ERROR : 0u));
        if (result.error) regs_.poke(CQP_ERRCODES, uint32_t{result.major} << 16 | result.minor);
        if (has_ccq_) {
            complete(index, result, ccq_);
            ccq_.head = (ccq_.head + 1) % ccq_.size;
            if (ccq_.head == 0) ccq_.polarity = !ccq_.polarity;
        } else if (named.size != 0) {
            complete(index, result, named);
        }
    }
}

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
        if (own) {
            granted_[t] = count;
            base_[t] = next;
        }
        write64(buffer + 8 * t, count | (next / 512) << 32);
        next += (count * object_size(fpm_, t) + 511) & ~511ull;
        text += std::string(" ") + TYPE_NAMES[t] + " " + std::to_string(count);
    }
    if (own) committed_ = true;
    log_.push_back(text);
    return result;
}

ProtocolEngine::Result ProtocolEngine::update_sds(const std::array<uint64_t, 8> &wqe, uint64_t header) {
    Result result;
    std::vector<std::pair<uint64_t, uint64_t>> entries{{wqe[0], wqe[1]}};
    if ((wqe[4] >> 63) & 1) entries.emplace_back(wqe[4], wqe[5]);
    if ((wqe[6] >> 63) & 1) entries.emplace_back(wqe[6], wqe[7]);
    const unsigned in_buffer = static_cast<unsigned>(header & 0xF);
    if (in_buffer != 0) {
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
        const uint64_t key = sd_key(fn, index);
        const bool set = (data & 1) != 0;
        const bool direct = (data & 2) != 0;
        if (!set) {
            if (sds_.erase(key) == 0) problem(who_sd + std::to_string(index) + " cleared while not valid");
            log_.push_back(name() + who + " sd " + std::to_string(index) + " cleared");
            continue;
        }
        const uint64_t address = data & ~0xFFFull;
        if (sds_.count(key) != 0) problem(who_sd + std::to_string(index) + " set again while valid");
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

bool ProtocolEngine::backed(unsigned type, uint64_t index, std::string &why) const {
    if (!committed_) return true;
    const uint64_t address = base_[type] + index * object_size(fpm_, type);
    auto sd = sds_.find(sd_key(function_, static_cast<uint32_t>(address >> 21)));
    if (sd == sds_.end()) {
        why = std::string(TYPE_NAMES[type]) + " " + std::to_string(index) + " fpm " + hex(address) + ": no valid sd";
        return false;
    }
    if (sd->second.direct) return true;
    const uint64_t pd = read64(sd->second.address + 8 * ((address >> 12) & 0x1FF));
    if ((pd & 1) == 0) {
        why = std::string(TYPE_NAMES[type]) + " " + std::to_string(index) + " fpm " + hex(address) + ": no valid pd";
        return false;
    }
    return true;
}

// A block freed while a valid segment, or a valid page descriptor of one, still points into it.
void ProtocolEngine::watch_frees() {
    if (watching_) return;
    watching_ = true;
    dma().watch_frees([this](uint64_t start, uint64_t bytes) {
        auto inside = [start, bytes](uint64_t address) { return address >= start && address - start < bytes; };
        for (const auto &[key, sd] : sds_) {
            const uint32_t index = static_cast<uint32_t>(key & 0xFFFFFFFF);
            if (inside(sd.address)) problem("sd " + std::to_string(index) + " page " + hex(sd.address) + " freed while valid");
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

ProtocolEngine::Result ProtocolEngine::execute(uint32_t index, const std::array<uint64_t, 8> &wqe) {
    const uint64_t header = wqe[3];
    const uint8_t op = static_cast<uint8_t>((header >> 32) & 0x3F);
    log_.push_back(name() + " cqp op " + hex(op) + " wqe " + std::to_string(index));
    Result result;
    auto fail = [&result](uint16_t major, uint16_t minor) {
        result.error = true;
        result.major = major;
        result.minor = minor;
        return result;
    };
    if (auto forced = faults_.errors.find(op); forced != faults_.errors.end())
        return fail(forced->second.first, forced->second.second);
    auto add = [&](std::set<uint32_t> &set, uint32_t id) { return set.insert(id).second ? result : fail(MAJOR_BAD_WQE, MINOR_EXISTS); };
    auto remove = [&](std::set<uint32_t> &set, uint32_t id) { return set.erase(id) != 0 ? result : fail(MAJOR_BAD_WQE, MINOR_NO_SUCH); };
    std::string why;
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
            if (id != 0) return add(cqs_, id);
            // CQ 0 is the CQP's own completion queue.
            Cq cq;
            cq.size = static_cast<uint32_t>(wqe[0]);
            cq.base = wqe[4];
            cq.shadow = wqe[5];
            cq.entry_bytes = (header >> 61) & 1 ? 64 : 32;
            if (cq.size == 0 || cq.size > 0xFFFFF || !usable(cq.base, uint64_t{cq.size} * cq.entry_bytes, cq.entry_bytes, "ccq ring"))
                return fail(MAJOR_BAD_WQE, MINOR_BAD_RING);
            if (has_ccq_) return fail(MAJOR_BAD_WQE, MINOR_EXISTS);
            ccq_ = cq;
            has_ccq_ = true;
            return result;
        }
        case OP_DESTROY_CQ: {
            const uint32_t id = static_cast<uint32_t>(header & 0x1FFFF);
            if (id != 0) return remove(cqs_, id);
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
            if (id == 0) return fail(MAJOR_BAD_WQE, MINOR_BAD_ID);
            if (unbacked(T_QP, id)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            return add(qps_, id);
        }
        case OP_DESTROY_QP: return remove(qps_, static_cast<uint32_t>(header & 0x3FFFF));
        case OP_ALLOC_STAG:
        case OP_REG_MR:
        case OP_REG_SMR:
            if (unbacked(T_MR, (wqe[2] >> 8) & 0xFFFFFF)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            return add(stags_, static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF));
        case OP_DEALLOC_STAG: return remove(stags_, static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF));
        case OP_QUERY_STAG:
            if (stags_.count(static_cast<uint32_t>((wqe[2] >> 8) & 0xFFFFFF)) == 0) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            return result;
        case OP_ALLOC_LOCAL_MAC:
            for (uint32_t i = 0; i < local_macs_.size(); ++i) {
                if (!local_macs_[i]) {
                    local_macs_[i] = true;
                    result.value = i;
                    return result;
                }
            }
            return fail(MAJOR_BAD_WQE, MINOR_TABLE_FULL);
        case OP_LOCAL_MAC: {
            const uint32_t entry = static_cast<uint32_t>(header & 0x3F);
            if (!local_macs_[entry]) return fail(MAJOR_BAD_WQE, MINOR_NO_SUCH);
            if ((header >> 62) & 1) local_macs_[entry] = false;
            return result;
        }
        case OP_ARP: {
            const uint32_t entry = static_cast<uint32_t>(header & 0xFFF);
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
            if ((header >> 62) & 1 && unbacked(T_APBVT, 0)) return fail(MAJOR_BAD_WQE, MINOR_NOT_BACKED);
            return (header >> 62) & 1 ? add(ports_, port) : remove(ports_, port);
        }
        case OP_QHASH:
            ++qhash_entries_;
            return result;
        default: return fail(MAJOR_UNKNOWN_OP, op);
    }
}

}  // namespace sim
