#include "m701.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "clock.h"
#include "device.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kPfMbmem = 0x18000, kPfMbx = 0x18800, kVfMbmem = 0x20, kVfMbx = 0x10;
constexpr uint32_t kQueues = 256, kVfQueues = 4;
constexpr uint32_t kSmFromPf = 0x18600, kSmToPf = 0x18400, kSmLast = 511;
constexpr uint64_t kQueueStopNs = 1'000, kResetNs = 100'000;

// What the functions of one switch share: the 64 VFs' mailbox memories.
struct Switch {
    std::array<uint32_t, 64 * 16> mbmem{};
};
std::map<std::pair<const void *, std::string>, std::weak_ptr<Switch>> &switches() {
    static std::map<std::pair<const void *, std::string>, std::weak_ptr<Switch>> all;
    return all;
}

std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

class M701Model : public PciDevice {
public:
    M701Model(Platform &platform, const FunctionConfig &function)
        : PciDevice(function), clock_(platform.clock), card_(function.m701) {
        auto &shared = switches()[{&platform, card_.switch_name}];
        switch_ = shared.lock();
        if (switch_ == nullptr) {
            switch_ = std::make_shared<Switch>();
            shared = switch_;
        }
        mbx_corrupt_ = fault_int(function, "mbx_corrupt", 0);
        queue_stuck_ = fault_int(function, "queue_stuck", -1);
        reset_never_done_ = fault_bool(function, "reset_never_done");
        dma_pending_ = fault_bool(function, "dma_pending");
        sm_error_ = fault_int(function, "sm_error", -1);
        power_reset();
    }

    void power_reset() override {
        regs_.clear();
        const std::vector<uint8_t> &mac = card_.mac;
        if (!vf()) {
            regs_[0x20C4] = 1u << 13;  // the switch is ready
            if (card_.emulation) regs_[0x1884A] = 1;
            if (mac.size() == 6) {
                regs_[0x29] = uint32_t{mac[0]} << 24 | mac[1] << 16 | mac[2] << 8 | 0xFF;
                regs_[0x28] = 0xFF000000u | mac[3] << 16 | mac[4] << 8 | mac[5];
            }
            for (uint32_t v = 0; v < kQueues; ++v) regs_[0x11003 + 4 * v] = 1;  // vectors masked
        } else {
            for (uint32_t q = 0; q < kVfQueues; ++q) regs_[0x800C + 0x40 * q] = 8 * q | 0x50000;
            if (mac.size() == 6) {
                regs_[0x8000] = uint32_t{mac[3]} << 24 | mac[4] << 16 | mac[5] << 8;
                regs_[0x8001] = 0xFF000000u | mac[0] << 16 | mac[1] << 8 | mac[2];
            }
        }
        for (const auto &[index, value] : card_.counters) regs_[index] = value;
        link_control_ = 0;
    }

    uint32_t bar_read(unsigned bar, uint64_t offset, unsigned size) override {
        const uint32_t value = read_dword(bar, static_cast<uint32_t>(offset / 4));
        const unsigned shift = 8 * (offset % 4);
        return size == 4 ? value : (value >> shift) & ((1u << (8 * size)) - 1);
    }
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) override {
        if (bar == 2 && size == 4) {
            log_.push_back("global " + hex(static_cast<uint32_t>(offset / 4), 7) + " = " + hex(value, 8));
            global_[static_cast<uint32_t>(offset / 4)] = value;
        }
        if (bar != 0) return;
        const uint32_t index = static_cast<uint32_t>(offset / 4);
        if (size != 4) {
            const unsigned shift = 8 * (offset % 4);
            const uint32_t mask = ((size == 4 ? 0 : (1u << (8 * size))) - 1) << shift;
            value = (peek(index) & ~mask) | ((value << shift) & mask);
        }
        write_dword(index, value);
    }
    uint32_t bar_peek(unsigned bar, uint64_t offset) const override {
        return bar == 0 ? peek(static_cast<uint32_t>(offset / 4)) : 0;
    }

    std::vector<unsigned> config_dwords() const override { return {0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x2C, 0x2D, 0x2E, 0x64}; }
    uint32_t config_dword_read(unsigned dword) override {
        auto code = [](unsigned speed) { return speed == 2500 ? 1u : speed == 5000 ? 2u : 3u; };
        switch (dword) {
            case 0x1C: return 0x10 | 0xB0 << 8 | 0x0002u << 16;  // PCI Express, next MSI-X
            case 0x1D: return 0x00008CC2;                        // device capabilities: 512-byte payload
            case 0x1E: return 0x2810;                            // device control: 128-byte payload
            case 0x1F: return code(card_.caps_speed) | card_.caps_width << 4;
            case 0x20: return link_control_ | (code(card_.link_speed) | card_.link_width << 4) << 16;
            case 0x2C: return 0x11 | (msix_control_ | (kQueues - 1)) << 16;  // MSI-X, 256 vectors, last
            case 0x2D: return 0x1;                                            // table: BAR 1 offset 0
            case 0x2E: return 0x1001;                                         // pending bits: BAR 1 + 0x1000
            case 0x64: return card_.ari ? 0x10 : 0;
            default: return 0;
        }
    }
    void config_dword_write(unsigned dword, uint32_t value) override {
        if (dword == 0x20) link_control_ = value & 0x0FC3;
        if (dword == 0x2C) msix_control_ = (value >> 16) & 0xC000;
    }

    uint32_t peek(uint32_t index) const {
        if (const uint32_t *slot = mailbox(index)) return *slot;
        const auto found = regs_.find(index);
        return found == regs_.end() ? 0 : found->second;
    }
    void poke(uint32_t index, uint32_t value) {
        if (uint32_t *slot = mailbox(index)) {
            *slot = value;
        } else {
            regs_[index] = value;
        }
    }

    std::vector<std::string> log_;

private:
    bool vf() const { return card_.vf >= 0; }
    // The mailbox memory behind a register of this function, or null.
    uint32_t *mailbox(uint32_t index) const {
        if (!vf() && index >= kPfMbmem && index < kPfMbmem + 64 * 16) return &switch_->mbmem[index - kPfMbmem];
        if (vf() && index >= kVfMbmem && index < kVfMbmem + 16) return &switch_->mbmem[16 * card_.vf + index - kVfMbmem];
        return nullptr;
    }
    bool missing_vf_queue(uint32_t index) const {
        if (!vf() || index < 0x4000 || index >= 0x4000 + 0x40 * kQueues * 2) return false;
        const uint32_t q = ((index - 0x4000) % 0x4000) / 0x40;
        return q >= kVfQueues;
    }

    uint32_t read_dword(unsigned bar, uint32_t index) {
        if (bar == 2) return global_.count(index) != 0 ? global_[index] : 0;
        if (bar != 0) return 0;
        if (missing_vf_queue(index)) return kAllOnes;
        uint32_t value = peek(index);
        if (!vf() && index == 0x20C3 && dma_pending_) value |= 0x80;
        return value;
    }

    void write_dword(uint32_t index, uint32_t value) {
        if (missing_vf_queue(index)) return;
        if (uint32_t *slot = mailbox(index)) {
            write_window(index, slot, value);
            return;
        }
        if ((!vf() && index >= kPfMbx && index < kPfMbx + 64) || (vf() && index == kVfMbx)) {
            log_.push_back("control " + hex(index, 5) + " = " + hex(value, 2));  // reads 0: no event pending
            return;
        }
        log_.push_back("write " + hex(index, 5) + " = " + hex(value, 8));
        const uint32_t before = peek(index);
        regs_[index] = value;
        if (vf() && index == 0) return vf_reset(value);
        if (!vf() && index == 0x20C3 && value == 0x20000000u) return datapath_reset();
        if (!vf() && index == kSmFromPf) return switch_manager(value);
        queue_enable(index, before, value);
    }

    void write_window(uint32_t index, uint32_t *slot, uint32_t value) {
        const uint32_t base = vf() ? kVfMbmem : kPfMbmem + (index - kPfMbmem) / 16 * 16;
        const uint32_t k = index - base;
        // A function writes its own half (PF: 0-7, VF: 8-15) and at connect register 0 of the peer's half.
        const bool own = vf() ? k >= 8 : k < 8;
        if (++window_writes_ == mbx_corrupt_) value = ~value;
        log_.push_back(std::string(own || k % 8 == 0 ? "window " : "violation window ") + hex(index, 5) + " = " +
                       hex(value, 8));
        *slot = value;
    }

    // Software clearing a queue's enable bit: the queue stops 1 µs later (never with "queue_stuck").
    void queue_enable(uint32_t index, uint32_t before, uint32_t after) {
        uint32_t bit = 0;
        if (index >= 0x8000 && index < 0x8000 + 0x40 * kQueues && index % 0x40 == 6) bit = 1u << 14;
        if (index >= 0x4000 && index < 0x4000 + 0x40 * kQueues && index % 0x40 == 6) bit = 1u << 0;
        if (bit == 0 || (before & bit) == 0 || (after & bit) != 0) return;
        regs_[index] |= bit;
        const int64_t queue = (index & 0x3FFF) / 0x40;
        if (queue == queue_stuck_) return;
        clock_.schedule_in(kQueueStopNs, [this, index, bit] { regs_[index] &= ~bit; });
    }

    void datapath_reset() {
        regs_[0x13000] &= ~(1u << 8);
        if (reset_never_done_) return;
        clock_.schedule_in(kResetNs, [this] { regs_[0x13000] |= 1u << 8; });
    }

    // VF register 0 bit 3: the VF's reset, reading set until it is done.
    void vf_reset(uint32_t value) {
        if ((value & 0x8) != 0 && !resetting_) {
            resetting_ = true;
            if (!reset_never_done_) {
                clock_.schedule_in(kResetNs, [this] {
                    resetting_ = false;
                    regs_[0] &= ~0x8u;
                });
            }
        }
        if (resetting_) regs_[0] |= 0x8;
    }

    // ---- The switch manager behind 0x18400 (its window), 0x18600 (the PF's) and 0x18842: it answers every header
    // the PF writes. A header of version 0 (the PF not yet connected) gets a reset header; a header of version 1
    // opens the link: the manager reads the PF's dwords up to the PF's tail, handles each whole message, writes
    // its own messages from its tail on and its header (tail, version 1, head = the PF's tail).
    static uint32_t next(uint32_t position) { return position == kSmLast ? 1 : position + 1; }

    void switch_manager(uint32_t header) {
        const uint32_t version = (header >> 12) & 0xF, pf_tail = header & 0xFFF;
        if (version == 0) {
            sm_open_ = false;
            sm_head_ = sm_tail_ = 1;
            sm_inbox_.clear();
            regs_[kSmToPf] = sm_tail_ | sm_head_ << 16;
            log_.push_back("sm reset");
            return;
        }
        if (version != 1 || pf_tail == 0 || pf_tail > kSmLast) {
            log_.push_back("violation sm header " + hex(header, 8));
            return;
        }
        if (!sm_open_) {
            sm_open_ = true;
            log_.push_back("sm open");
        }
        for (; sm_head_ != pf_tail; sm_head_ = next(sm_head_)) sm_inbox_.push_back(peek(kSmFromPf + sm_head_));
        while (!sm_inbox_.empty()) {
            const uint32_t length = 1 + ((sm_inbox_[0] >> 20) + 3) / 4;
            if (sm_inbox_.size() < length) break;
            handle(std::vector<uint32_t>(sm_inbox_.begin(), sm_inbox_.begin() + length));
            sm_inbox_.erase(sm_inbox_.begin(), sm_inbox_.begin() + length);
        }
        regs_[kSmToPf] = sm_tail_ | 1u << 12 | sm_head_ << 16;
    }

    struct Message {
        uint32_t id;
        std::vector<std::pair<uint32_t, uint32_t>> values;  // attribute id, 4-byte value
        std::vector<uint32_t> error;                       // a 28-byte error report as attribute 0
    };
    void send(const Message &message) {
        std::vector<uint32_t> dwords{0};
        for (const auto &[id, value] : message.values) {
            dwords.push_back(4u << 20 | id);
            dwords.push_back(value);
        }
        if (!message.error.empty()) {
            dwords.push_back(28u << 20);
            dwords.insert(dwords.end(), message.error.begin(), message.error.end());
        }
        dwords[0] = message.id | 0x10000 | static_cast<uint32_t>(4 * (dwords.size() - 1)) << 20;
        for (uint32_t dword : dwords) {
            regs_[kSmToPf + sm_tail_] = dword;
            sm_tail_ = next(sm_tail_);
        }
        log_.push_back("sm sent " + hex(message.id, 4));
    }

    void handle(const std::vector<uint32_t> &message) {
        const uint32_t id = message[0] & 0xFFFF;
        // Appended piece by piece (a Release build's overlap check misreads the concatenations).
        std::string line = "sm message ";
        line += hex(id, 4);
        for (size_t at = 1; at < message.size();) {
            const uint32_t attr = message[at], len = attr >> 20, dwords = (len + 3) / 4;
            line += ' ';
            line += std::to_string(attr & 0xFFFF);
            line += ':';
            for (size_t i = 0; i < dwords && at + 1 + i < message.size(); ++i) {
                if (i != 0) line += ',';
                line += hex(message[at + 1 + i], 8);
            }
            at += 1 + dwords;
        }
        log_.push_back(line);
        if (static_cast<int64_t>(id) == sm_error_) {
            send({id, {}, {1, 2, 3, 4, 5, 6, 7}});
        } else if (id == 0x100) {
            send({0x100, {{1, card_.glort_map}}, {}});
            if (card_.pvid >= 0) send({0x400, {{13, static_cast<uint32_t>(card_.pvid)}}, {}});
        }
    }

    Clock &clock_;
    M701Config card_;
    std::shared_ptr<Switch> switch_;
    std::unordered_map<uint32_t, uint32_t> regs_, global_;
    uint32_t link_control_ = 0, msix_control_ = 0;
    int64_t mbx_corrupt_ = 0, queue_stuck_ = -1, window_writes_ = 0, sm_error_ = -1;
    bool sm_open_ = false;
    uint32_t sm_head_ = 1, sm_tail_ = 1;
    std::vector<uint32_t> sm_inbox_;
    bool reset_never_done_ = false, dma_pending_ = false, resetting_ = false;
};

M701Model &model_at(const std::string &location) { return device_as<M701Model>(location, "an m701"); }

}  // namespace

std::vector<std::string> m701_log(const std::string &location) { return model_at(location).log_; }
void m701_clear_log(const std::string &location) { model_at(location).log_.clear(); }
std::vector<std::string> m701_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    for (const std::string &line : model_at(location).log_) {
        if (line.rfind("violation", 0) == 0) problems.push_back(line);
    }
    return problems;
}
uint32_t m701_peek(const std::string &location, uint32_t index) { return model_at(location).peek(index); }
void m701_poke(const std::string &location, uint32_t index, uint32_t value) { model_at(location).poke(index, value); }

ModelDefinition m701_model() {
    ModelDefinition definition;
    definition.name = "m701";
    definition.faults = {{"mbx_corrupt", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"queue_stuck", FaultSwitch::Kind::Int, 0, kQueues - 1},
                         {"reset_never_done", FaultSwitch::Kind::Bool},
                         {"dma_pending", FaultSwitch::Kind::Bool},
                         {"sm_error", FaultSwitch::Kind::Int, 0, 0xFFFF}};
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        return std::make_unique<M701Model>(platform, function);
    };
    return definition;
}

}  // namespace sim
