#include "m701.h"
#include "m701_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "clock.h"
#include "device.h"
#include "pci.h"
#include "pcibus.h"
#include "platform.h"
#include "ring_offload.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kPfMbmem = 0x18000, kPfMbx = 0x18800, kVfMbmem = 0x20, kVfMbx = 0x10;
constexpr uint32_t kQueues = 256, kVfQueues = 4;
constexpr uint32_t kSmFromPf = 0x18600, kSmToPf = 0x18400, kSmLast = 511;
constexpr uint64_t kQueueStopNs = 1'000, kResetNs = 100'000;

// What the functions of one switch share: the 64 VFs' mailbox memories, and the global space of BAR 4 with the
// switch's boot flash behind its SPI master.
struct Switch {
    std::array<uint32_t, 64 * 16> mbmem{};
    std::unordered_map<uint32_t, uint32_t> global;
    std::vector<std::string> flash_log;  // before the part, which keeps a reference to it
    std::unique_ptr<SpiFlash> flash;
    bool selected = false;  // the SPI master holds the part's chip select
};

// Global registers (dword indexes of BAR 4).
constexpr uint32_t kFlashLock = 0x800, kBsmMaskLow = 0x442, kBsmMaskHigh = 0x443;
constexpr uint32_t kSpiTx = 0xC26, kSpiRx = 0xC27, kSpiHeader = 0xC28, kSpiControl = 0xC29;
constexpr uint32_t kSpiEnable = 0x400, kSpiHeaderStep = 0x800, kSpiDataStep = 0x2000, kSpiRelease = 0x4000,
                   kSpiBusy = 1u << 21;
// The VPD capability (configuration dwords), after MSI-X.
constexpr unsigned kVpd = 0xD0;
constexpr uint32_t kMsixTable = 0x11000, kMsixTrigger = 0x12400;
// Rings: receive queue q's registers at 0x4000 + 0x40 q, transmit queue q's at 0x8000 + 0x40 q; the push window
// of transmit queue q at 0x40000 + 0x400 q (four dwords per descriptor).
constexpr uint32_t kRxQueues = 0x4000, kTxQueues = 0x8000, kPushWindow = 0x40000, kDmaControl = 0x20C3;
constexpr uint32_t kBaseLow = 0, kBaseHigh = 1, kLength = 2, kHead = 4, kTail = 5, kControl = 6;
constexpr uint32_t kTxEnable = 1u << 14, kTxPush = 1u << 28, kRxEnable = 1u << 0;
// The switch's VLAN table (one enable bit per id), its count of frames it dropped for their id, receive-side
// scaling's control, key and redirection table.
constexpr uint32_t kVlanTable = 0x14000, kVlanDropped = 0x16080, kRssControl = 0x2100, kRssKey = 0x800, kReta = 0x1000;
// What the switch's receive side writes back besides the frame: its VLAN, the RSS type and hash.
struct RxMeta {
    uint16_t vlan = 0;
    uint32_t rss_type = 0, rss_hash = 0;
};
constexpr uint32_t kQptc = 9, kQbtcLow = 0xA, kQprc = 0xA, kQprdc = 0xB, kQbrcLow = 0xC;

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
        spi_busy_stuck_ = fault_bool(function, "spi_busy_stuck");
        bsm_holds_flash_ = fault_bool(function, "bsm_holds_flash");
        msix_no_message_ = fault_int(function, "msix_no_message", -1);
        msix_masked_delivers_ = fault_bool(function, "msix_masked_delivers");
        tx_stall_ = fault_bool(function, "tx_stall");
        rx_bad_checksum_ = fault_bool(function, "rx_bad_checksum");
        vpd_no_end_ = fault_bool(function, "vpd_no_end");
        stuck_ = function.stuck_bits;
        if (!vf() && switch_->flash == nullptr) {
            const std::string &image = function.flash.image;
            const bool builtin = image.empty() || image == "builtin:m701-flash";
            if (!builtin && image.rfind("builtin:", 0) == 0) throw FunctionError("flash.image", "unknown built-in image");
            FunctionConfig part = function;
            if (builtin) part.flash.image.clear();
            if (part.flash.chip.empty()) part.flash.chip = "capacity2m";  // 256-byte pages, 4 KB sectors
            switch_->flash = make_function_flash(clock_, part, switch_->flash_log);
            if (builtin) {
                const std::vector<uint8_t> bytes = m701_flash_image(switch_->flash->size());
                switch_->flash->firmware_write(0, bytes.data(), bytes.size(), "built-in");
            }
        }
        if (switch_->flash != nullptr) switch_->flash->gather(function);
        power_reset();
    }

    void power_reset() override {
        regs_.clear();
        const std::vector<uint8_t> &mac = card_.mac;
        if (!vf()) {
            if (card_.bar4) regs_[0] = 1u << 2;  // this PEP reaches the global space
            regs_[0x20C4] = 1u << 13;  // the switch is ready
            if (card_.emulation) regs_[0x1884A] = 1;
            if (mac.size() == 6) {
                regs_[0x29] = uint32_t{mac[0]} << 24 | mac[1] << 16 | mac[2] << 8 | 0xFF;
                regs_[0x28] = 0xFF000000u | mac[3] << 16 | mac[4] << 8 | mac[5];
            }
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

    // BAR 1 is the MSI-X BAR: the platform answers its table and pending bits, the rest reads 0.
    uint32_t bar_read(unsigned bar, uint64_t offset, unsigned size) override {
        if (bar == 1) return 0;
        const uint32_t value = read_dword(bar, static_cast<uint32_t>(offset / 4));
        const unsigned shift = 8 * (offset % 4);
        return size == 4 ? value : (value >> shift) & ((1u << (8 * size)) - 1);
    }
    void bar_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) override {
        if (bar == 2 && size == 4) return global_write(static_cast<uint32_t>(offset / 4), value);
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

    // The platform places the PCI Express capability (at 0x70 beside the family's MSI-X capability at 0xB0) and
    // MSI-X; the model answers the link capabilities and the link control and status of the PCI Express
    // capability from its keys, a PF's VPD capability at 0xD0 (after the platform's list) and word 0x190.
    std::vector<unsigned> config_dwords() const override {
        const unsigned link = pcie_ / 4 + 3;
        if (vf()) return {link, link + 1, 0x64};
        return {link, link + 1, kVpd / 4, kVpd / 4 + 1, 0x64};
    }
    unsigned own_capability() const override { return vf() ? 0 : kVpd; }
    uint32_t config_dword_read(unsigned dword) override {
        auto code = [](unsigned speed) { return speed == 2500 ? 1u : speed == 5000 ? 2u : 3u; };
        const unsigned link = pcie_ / 4 + 3;
        if (dword == link) return code(card_.caps_speed) | card_.caps_width << 4;
        if (dword == link + 1) return link_control_ | (code(card_.link_speed) | card_.link_width << 4) << 16;
        switch (dword) {
            case kVpd / 4: return 0x03 | vpd_address_ << 16 | (vpd_flag_ ? 0x80000000u : 0);  // VPD, last
            case kVpd / 4 + 1: return vpd_data_;
            case 0x64: return card_.ari ? 0x10 : 0;
            default: return 0;
        }
    }
    void config_dword_write(unsigned dword, uint32_t value) override {
        if (dword == pcie_ / 4 + 4) link_control_ = value & 0x0FC3;
        // A VPD read: the flag clear with an address starts it, and the data is there at once.
        if (!vf() && dword == kVpd / 4 && (value & 0x80000000u) == 0) {
            vpd_address_ = (value >> 16) & 0x7FFC;
            vpd_data_ = 0;
            const std::vector<uint8_t> vpd = vpd_bytes();
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t at = vpd_address_ + i;
                uint8_t byte = at < vpd.size() ? vpd[at] : uint8_t{0};
                if (vpd_no_end_) byte = at % 3 == 0 ? 0x82 : 0;  // identifier strings of length 0, on and on
                vpd_data_ |= uint32_t{byte} << (8 * i);
            }
            vpd_flag_ = true;
        }
    }

    // The VPD: an identifier string, a read-only section with "PN" and "VP" (the PEP number in ASCII digits) and
    // the end tag.
    std::vector<uint8_t> vpd_bytes() const {
        const std::string name = "Velok Switch Host";
        std::vector<uint8_t> vpd{0x82, static_cast<uint8_t>(name.size()), 0};
        vpd.insert(vpd.end(), name.begin(), name.end());
        std::vector<uint8_t> fields{'P', 'N', 6, 'M', '7', '0', '1', '-', 'A'};
        const int pep = card_.pep;
        fields.insert(fields.end(), {'V', 'P', 2, static_cast<uint8_t>(pep >= 10 ? '0' + pep / 10 : '0' + pep),
                                     static_cast<uint8_t>(pep >= 10 ? '0' + pep % 10 : 0)});
        vpd.insert(vpd.end(), {0x90, static_cast<uint8_t>(fields.size()), 0});
        vpd.insert(vpd.end(), fields.begin(), fields.end());
        vpd.push_back(0x78);
        return vpd;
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
    std::vector<std::string> flash_problems() const { return flash_log_problems(switch_->flash_log); }
    std::vector<std::string> flash_log() const { return switch_->flash_log; }

private:
    bool vf() const { return card_.vf >= 0; }
    // The queues of this function: a PF's 256, a VF's 4 (the same registers and rings, its first queues).
    uint32_t queues() const { return vf() ? kVfQueues : kQueues; }
    const std::string &location() const { return function().location; }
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
        if (bar == 2) return global_read(index);
        if (bar != 0) return 0;
        if (missing_vf_queue(index)) return kAllOnes;
        if (index >= kMsixTable && index < kMsixTable + 4 * kQueues) {
            uint32_t entry = 0;
            msix_vector_access(location(), (index - kMsixTable) / 4, index % 4, &entry, false);
            return entry;
        }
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
        const uint32_t before = peek(index);
        for (const auto &[offset, bits] : stuck_) {
            if (offset == 4ull * index) value = (value & ~bits) | (before & bits);
        }
        if (index >= kMsixTrigger && index < kMsixTrigger + kQueues) return msix_trigger(index - kMsixTrigger);
        if (index >= kMsixTable && index < kMsixTable + 4 * kQueues) {
            msix_vector_access(location(), (index - kMsixTable) / 4, index % 4, &value, true);  // not logged
            return;
        }
        if (index >= kPushWindow && index < kPushWindow + 0x400 * kQueues) {
            if ((index - kPushWindow) / 0x400 >= queues()) return;  // a VF's window ends with its queues
            regs_[index] = value;  // descriptors pushed: not logged
            if (index % 4 == 3) push((index - kPushWindow) / 0x400, (index - kPushWindow) % 0x400 / 4);
            return;
        }
        if (ring_register(index, before, value)) return;
        log_.push_back("write " + hex(index, 5) + " = " + hex(value, 8));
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

    // ---- Rings. A ring register of a queue: base and length keep their low bits 0 and must not change while the
    // queue runs; a transmit tail fetches the descriptors up to it; heads, tails and counters are not logged.
    bool ring_register(uint32_t index, uint32_t before, uint32_t value) {
        const bool rx = index >= kRxQueues && index < kRxQueues + 0x40 * kQueues;
        const bool tx = index >= kTxQueues && index < kTxQueues + 0x40 * kQueues;
        if (!rx && !tx) return false;
        const uint32_t block = (index - (rx ? kRxQueues : kTxQueues)) / 0x40, k = index % 0x40;
        const uint32_t control = peek((rx ? kRxQueues : kTxQueues) + 0x40 * block + kControl);
        const bool running = (control & (rx ? kRxEnable : kTxEnable)) != 0;
        if (k == kBaseLow || k == kLength) value &= k == kBaseLow ? 0xFFFFFF80u : 0x000FFF80u;
        if ((k == kBaseLow || k == kBaseHigh || k == kLength) && running && value != before) {
            log_.push_back(std::string("violation ring register ") + hex(index, 5) + " changed while queue " +
                           std::to_string(block) + " runs");
        }
        if (k == kHead || k == kTail) {
            regs_[index] = value;
            if (tx && k == kTail) transmit_to_tail(block);
            return true;
        }
        return false;
    }

    // The ring of a queue in DMA memory, or null (a violation when the ring lies outside it).
    uint8_t *ring(uint32_t base, uint32_t q, uint32_t bytes_per, uint32_t *count) {
        const uint32_t at = base + 0x40 * q;
        *count = peek(at + kLength) / bytes_per;
        if (*count == 0) return nullptr;
        const uint64_t address = uint64_t{peek(at + kBaseHigh)} << 32 | peek(at + kBaseLow);
        auto *memory = static_cast<uint8_t *>(dma_memory(address, size_t{*count} * bytes_per));
        if (memory == nullptr) log_.push_back("violation ring of queue " + std::to_string(q) + " outside DMA memory");
        return memory;
    }

    bool tx_running(uint32_t q) const {
        return (peek(kTxQueues + 0x40 * q + kControl) & kTxEnable) != 0 && (peek(kDmaControl) & 1) != 0;
    }

    void transmit_to_tail(uint32_t q) {
        if (!tx_running(q) || (peek(kTxQueues + 0x40 * q + kControl) & kTxPush) != 0 || tx_stall_) return;
        uint32_t count = 0;
        uint8_t *descriptors = ring(kTxQueues, q, 16, &count);
        if (descriptors == nullptr) return;
        const uint32_t head_at = kTxQueues + 0x40 * q + kHead, tail = peek(kTxQueues + 0x40 * q + kTail);
        if (tail >= count) {
            log_.push_back("violation transmit tail " + std::to_string(tail) + " past the ring of queue " + std::to_string(q));
            return;
        }
        for (uint32_t head = peek(head_at); head != tail; head = (head + 1) % count) {
            send_descriptor(q, &descriptors[16 * head]);
            descriptors[16 * head + 15] |= 0x80;
            regs_[head_at] = (head + 1) % count;
        }
    }

    // Push mode: the fourth dword of descriptor i in the window sends it; its done flag goes to the ring.
    void push(uint32_t q, uint32_t i) {
        if (!tx_running(q) || (peek(kTxQueues + 0x40 * q + kControl) & kTxPush) == 0 || tx_stall_) return;
        uint8_t descriptor[16];
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t dword = peek(kPushWindow + 0x400 * q + 4 * i + k);
            std::memcpy(descriptor + 4 * k, &dword, 4);
        }
        send_descriptor(q, descriptor);
        uint32_t count = 0;
        uint8_t *descriptors = ring(kTxQueues, q, 16, &count);
        if (descriptors != nullptr && i < count) {
            descriptors[16 * i + 15] |= 0x80;
            regs_[kTxQueues + 0x40 * q + kHead] = (i + 1) % count;
        }
    }

    // One descriptor's frame: cut into segments (flag 0x08: MSS at bytes 12-13, header length at byte 14) or its
    // checksums inserted (flag 0x04); each frame counted and looped back by the switch, with the descriptor's
    // VLAN (bytes 10-11), while switch loopback is on.
    void send_descriptor(uint32_t q, const uint8_t *descriptor) {
        uint64_t address = 0;
        uint16_t length = 0, vlan = 0, mss = 0;
        std::memcpy(&address, descriptor, 8);
        std::memcpy(&length, descriptor + 8, 2);
        std::memcpy(&vlan, descriptor + 10, 2);
        std::memcpy(&mss, descriptor + 12, 2);
        const auto *data = static_cast<const uint8_t *>(dma_memory(address, length));
        if (data == nullptr) {
            log_.push_back("violation transmit buffer of queue " + std::to_string(q) + " outside DMA memory");
            return;
        }
        Frame frame(data, data + length);
        std::vector<Frame> frames;
        if ((descriptor[15] & 0x08) != 0) {
            frames = offload::segment_tcp(frame, offload::parse(frame), descriptor[14], mss, {});
            if (frames.empty()) {
                log_.push_back("violation segmentation request of queue " + std::to_string(q) + " the frame cannot meet");
                return;
            }
        } else {
            if ((descriptor[15] & 0x04) != 0) offload::insert(frame, offload::parse(frame), true, true, {});
            frames.push_back(std::move(frame));
        }
        for (Frame &out : frames) {
            add_counter(kTxQueues + 0x40 * q + kQptc, 1, false);
            add_counter(kTxQueues + 0x40 * q + kQbtcLow, out.size(), true);
            count_frame();
            if ((peek(1) & 0x4) != 0) loop_back(q, out, vlan);
        }
    }

    // The switch's receive side. The switch carries each frame's VLAN beside it (the transmit descriptor's vlan
    // field, 0 for none; the frame's bytes are not touched) and hands it to the receive write-back: a frame whose
    // non-zero id the VLAN table (0x14000 + id / 32, bit id % 32) does not enable is dropped and counted. With
    // receive-side scaling on (0x2100) an IP frame goes to the queue of its hash's redirection-table entry, any
    // other frame to queue q.
    void loop_back(uint32_t q, const Frame &frame, uint16_t vlan) {
        const uint32_t id = vlan & 0xFFFu;
        if (id != 0 && (peek(kVlanTable + id / 32) >> (id % 32) & 1) == 0) {
            add_counter(kVlanDropped, 1, false);
            return;
        }
        RxMeta meta;
        meta.vlan = vlan;
        const uint32_t queue = rss(frame, &meta);
        receive(queue == kNoRss ? q : queue, frame, meta);
    }

    // The Toeplitz hash of an IP frame under the key of 0x800-0x809 (bytes low first) over its addresses, and its
    // TCP ports when 0x2100 asks for them (bit 1 over IPv4, bit 5 over IPv6; bits 0 and 4 the addresses alone);
    // the queue is the redirection table's byte (0x1000-0x101F) of the hash's low 7 bits. kNoRss when off.
    static constexpr uint32_t kNoRss = ~0u;
    uint32_t rss(const Frame &frame, RxMeta *meta) const {
        const uint32_t control = peek(kRssControl);
        const offload::Headers h = offload::parse(frame);
        if ((!h.ipv4 && !h.ipv6) || (control & (h.ipv4 ? 0x03u : 0x30u)) == 0) return kNoRss;
        std::array<uint8_t, 40> key{};
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t dword = peek(kRssKey + i);
            for (uint32_t j = 0; j < 4; ++j) key[4 * i + j] = static_cast<uint8_t>(dword >> (8 * j));
        }
        const size_t from = h.l3 + (h.ipv4 ? 12 : 8), to = from + (h.ipv4 ? 8 : 32);
        if (to > frame.size()) return kNoRss;
        std::vector<uint8_t> input(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to));
        const bool tcp = h.kind == offload::L4::Tcp && !h.fragment && h.l4 + 4 <= frame.size();
        if (tcp && (control & (h.ipv4 ? 0x02u : 0x20u)) != 0) {
            input.insert(input.end(), frame.begin() + static_cast<long>(h.l4), frame.begin() + static_cast<long>(h.l4 + 4));
            meta->rss_type = h.ipv4 ? 1 : 3;
        } else if ((control & (h.ipv4 ? 0x01u : 0x10u)) != 0) {
            meta->rss_type = h.ipv4 ? 2 : 5;
        } else {
            return kNoRss;
        }
        meta->rss_hash = toeplitz_hash(key.data(), input.data(), input.size());
        const uint32_t entry = meta->rss_hash & 0x7F;
        return (peek(kReta + entry / 4) >> (8 * (entry % 4)) & 0xFF) % kQueues;
    }

    void receive(uint32_t q, const Frame &frame, const RxMeta &meta) {
        const uint32_t at = kRxQueues + 0x40 * q;
        if ((peek(at + kControl) & kRxEnable) == 0 || (peek(kDmaControl) & 0x10) == 0) return;
        uint32_t count = 0;
        uint8_t *descriptors = ring(kRxQueues, q, 32, &count);
        const uint32_t head = peek(at + kHead);
        if (descriptors == nullptr || head >= count || head == peek(at + kTail)) {
            add_counter(at + kQprdc, 1, false);
            return;
        }
        uint8_t *descriptor = &descriptors[32 * head];
        uint64_t address = 0;
        std::memcpy(&address, descriptor, 8);
        const uint32_t buffer = std::max<uint32_t>(256, (peek(at + 9) & 0xFF) << 8);
        const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(frame.size()), buffer);
        auto *memory = static_cast<uint8_t *>(dma_memory(address, length));
        if (memory == nullptr) {
            log_.push_back("violation receive buffer of queue " + std::to_string(q) + " outside DMA memory");
            return;
        }
        std::memcpy(memory, frame.data(), length);
        const offload::RxChecks checks = offload::check(frame, {.ip = true, .tcp_udp = true}, true);
        uint16_t status = 0x3;  // done, end of packet
        if (checks.ip_checked) status |= 1u << 3;
        if (checks.l4_checked) status |= 1u << 4;
        if (checks.l4_error || (rx_bad_checksum_ && checks.l4_checked)) status |= 1u << 14;
        if (checks.ip_error || (rx_bad_checksum_ && checks.ip_checked)) status |= 1u << 15;
        std::memset(descriptor, 0, 32);
        descriptor[0] = static_cast<uint8_t>(meta.rss_type);
        std::memcpy(descriptor + 4, &meta.rss_hash, 4);
        std::memcpy(descriptor + 8, &status, 2);
        const uint16_t written = static_cast<uint16_t>(length);
        std::memcpy(descriptor + 12, &written, 2);
        std::memcpy(descriptor + 14, &meta.vlan, 2);
        regs_[at + kHead] = (head + 1) % count;
        add_counter(at + kQprc, 1, false);
        add_counter(at + kQbrcLow, length, true);
        count_frame();
    }

    void count_frame() {
        for (uint64_t *counter : frame_counters_) ++*counter;
    }

    // A 32-bit counter, or a 48-bit one across two registers (low first).
    void add_counter(uint32_t index, uint64_t amount, bool wide) {
        uint64_t value = peek(index);
        if (wide) value |= uint64_t{peek(index + 1)} << 32;
        value += amount;
        regs_[index] = static_cast<uint32_t>(value);
        if (wide) regs_[index + 1] = static_cast<uint32_t>(value >> 32) & 0xFFFF;
    }

    // ---- MSI-X: a write of 0x12400 + v sends vector v's message while MSI-X is on and the vector unmasked.
    void msix_trigger(uint32_t v) {
        uint32_t entry[4] = {};
        const MsixCapability capability = msix_capability(location());
        const bool enabled = (capability.control & 0x8000) != 0 && (capability.control & 0x4000) == 0 &&
                             msix_vector(location(), v, entry);
        const bool masked = (entry[3] & 1) != 0 && !msix_masked_delivers_;
        if (!enabled || masked) {
            log_.push_back("msix " + std::to_string(v) + (enabled ? " masked" : " off"));
            return;
        }
        if (static_cast<int64_t>(v) == msix_no_message_) {
            log_.push_back("msix " + std::to_string(v) + " dropped (msix_no_message)");
            return;
        }
        const uint64_t address = uint64_t{entry[1]} << 32 | entry[0];
        const uint32_t data = entry[2];
        void *memory = dma_memory(address, 4);
        if (memory == nullptr) {
            log_.push_back("violation msix " + std::to_string(v) + " message to " + hex(static_cast<uint32_t>(address), 8) +
                           " outside DMA memory");
            return;
        }
        std::memcpy(memory, &data, 4);
        log_.push_back("msix " + std::to_string(v) + " = " + hex(data, 8));
    }

    // ---- The global space: the flash lock, the boot state machine's interrupt mask and the SPI master.
    uint32_t global_read(uint32_t index) {
        std::unordered_map<uint32_t, uint32_t> &global = switch_->global;
        const uint32_t value = global.count(index) != 0 ? global[index] : 0;
        if (index == kFlashLock && bsm_holds_flash_) return value | 1;
        if (index == kSpiControl && spi_busy_stuck_) return value | kSpiBusy;
        return value;
    }

    void global_write(uint32_t index, uint32_t value) {
        std::unordered_map<uint32_t, uint32_t> &global = switch_->global;
        if (index < kSpiTx || index > kSpiControl) log_.push_back("global " + hex(index, 7) + " = " + hex(value, 8));
        if (index == kSpiRx) return;  // read-only
        global[index] = value & (index == kSpiControl ? ~kSpiBusy : ~0u);
        if (index == kSpiControl && (value & (kSpiHeaderStep | kSpiDataStep | kSpiRelease)) != 0) spi_step(value);
    }

    // One step of the SPI master: the header's bytes (chip select taken), the data bytes (each way at once, the
    // first byte out the highest used byte of the transmit word, the last byte in the low byte of the receive
    // word), then chip select released when asked.
    void spi_step(uint32_t control) {
        Switch &sw = *switch_;
        if (sw.flash == nullptr) return;
        if ((global_read(kFlashLock) & 1) == 0 || bsm_holds_flash_) log_.push_back("violation spi without the flash lock");
        if ((control & kSpiEnable) == 0) log_.push_back("violation spi with the controller disabled: control " + hex(control, 8));
        if ((control & kSpiHeaderStep) != 0) {
            const uint32_t header = sw.global[kSpiHeader];
            const unsigned length = (control >> 15) & 3;
            if (length == 1) {
                spi_byte(static_cast<uint8_t>(header));
            } else {
                for (unsigned i = 0; i < (length == 2 ? 2u : 4u); ++i) spi_byte(static_cast<uint8_t>(header >> (24 - 8 * i)));
            }
        }
        if ((control & kSpiDataStep) != 0) {
            unsigned n = (control >> 17) & 3;
            if (n == 0) n = (control >> 19) & 3;
            if (n == 0) n = 4;
            const uint32_t tx = sw.global[kSpiTx];
            uint32_t rx = 0;
            for (unsigned i = 0; i < n; ++i) rx = rx << 8 | spi_byte(static_cast<uint8_t>(tx >> (8 * (n - 1 - i))));
            sw.global[kSpiRx] = rx;
        }
        if ((control & kSpiRelease) != 0 && sw.selected) {
            sw.selected = false;
            sw.flash->pins(false, false, false);
        }
    }

    uint8_t spi_byte(uint8_t out) {
        Switch &sw = *switch_;
        sw.selected = true;
        uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit) {
            const bool si = (out >> bit) & 1;
            sw.flash->pins(true, false, si);
            sw.flash->pins(true, true, si);
            in = static_cast<uint8_t>(in << 1 | (sw.flash->data_out() ? 1 : 0));
        }
        sw.flash->pins(true, false, false);
        return in;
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
    std::unordered_map<uint32_t, uint32_t> regs_;
    std::vector<std::pair<uint32_t, uint32_t>> stuck_;  // "stuck_bit": byte offset, bits
    unsigned pcie_ = CapabilityLayout::pci_express(function());  // where the platform put the capability
    uint32_t vpd_address_ = 0, vpd_data_ = 0;
    bool vpd_flag_ = false, spi_busy_stuck_ = false, bsm_holds_flash_ = false, msix_masked_delivers_ = false;
    int64_t msix_no_message_ = -1;
    bool tx_stall_ = false, rx_bad_checksum_ = false, vpd_no_end_ = false;

public:
    std::vector<uint64_t *> frame_counters_;  // counters of frames sent and received
    uint32_t link_control_ = 0;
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
    M701Model &model = model_at(location);
    for (const std::string &line : model.log_) {
        if (line.rfind("violation", 0) == 0) problems.push_back(line);
    }
    for (const std::string &line : model.flash_problems()) problems.push_back(line);
    return problems;
}
uint32_t m701_peek(const std::string &location, uint32_t index) { return model_at(location).peek(index); }
std::vector<std::string> m701_flash_log(const std::string &location) { return model_at(location).flash_log(); }
void m701_count_frames(const std::string &location, uint64_t *frames) {
    model_at(location).frame_counters_.push_back(frames);
}
void m701_poke(const std::string &location, uint32_t index, uint32_t value) { model_at(location).poke(index, value); }

ModelDefinition m701_model() {
    ModelDefinition definition;
    definition.name = "m701";
    definition.faults = {{"mbx_corrupt", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"queue_stuck", FaultSwitch::Kind::Int, 0, kQueues - 1},
                         {"reset_never_done", FaultSwitch::Kind::Bool},
                         {"dma_pending", FaultSwitch::Kind::Bool},
                         {"sm_error", FaultSwitch::Kind::Int, 0, 0xFFFF},
                         {"spi_busy_stuck", FaultSwitch::Kind::Bool},
                         {"bsm_holds_flash", FaultSwitch::Kind::Bool},
                         {"msix_no_message", FaultSwitch::Kind::Int, 0, kQueues - 1},
                         {"msix_masked_delivers", FaultSwitch::Kind::Bool},
                         {"tx_stall", FaultSwitch::Kind::Bool},
                         {"rx_bad_checksum", FaultSwitch::Kind::Bool},
                         {"vpd_no_end", FaultSwitch::Kind::Bool}};
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        return std::make_unique<M701Model>(platform, function);
    };
    return definition;
}

}  // namespace sim
