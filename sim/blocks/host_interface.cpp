/*
 * Plays the firmware end of a command mailbox: the driver fills a memory window and sets HICR_C,
 * and the model later checks the block, answers and clears the bit. Gigabit and 10 Gb parts share
 * the start of a command but complete it by separate paths. On a loadable part a reset turns the
 * same window into a loader that collects image blocks until the next command starts the new
 * firmware. install() has to run first, since it stores the register file the other steps work on.
 */
#include "host_interface.h"

#include <cstdio>

#include "clock.h"
#include "device.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

constexpr uint32_t FWSM_MODE_MASK = 0xE, FWSM_VALID = 0x8000;
// Valid plus 4 in the mode field (bits 3:1), which makes 0x8008.
constexpr uint32_t FWSM_LOADER = FWSM_VALID | 4u << 1;
constexpr uint32_t FWSTS_RESET_DONE = 0x00040000;
constexpr uint32_t HIBBA_BLOCK = 0x10000, HIBBA_STEP = 0x400;
constexpr uint32_t BLOCK_WORDS = 256;
constexpr uint8_t COMMAND_DHCP = 0x40, COMMAND_SELF_TEST = 0x42;
constexpr uint8_t KNOWN_COMMANDS[] = {0x00, 0x2F, COMMAND_DHCP, COMMAND_SELF_TEST};
constexpr uint32_t FWSM_STATE_MASK = 0x70000, FWSM_STATE_STEP = 0x10000, FWSM_MODE_GVR = 0x6;
constexpr uint32_t DHCP_HEADER = 8, COMMAND_HEADER = 4;
// The largest total accepted for the DHCP command, its 8-byte header included.
constexpr uint32_t DHCP_LIMIT = 1784;
constexpr uint32_t COOKIE_SIGNATURE = 0x52564756;  // "VGVR"

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

}  // namespace

std::vector<FaultSwitch> HostInterface::self_test_fault_switches() {
    return {{"gvr_result", FaultSwitch::Kind::Int, 0, 0xFFFF},
            {"gvr_silent", FaultSwitch::Kind::Bool},
            {"fw_state_moving", FaultSwitch::Kind::Bool},
            {"fw_clock_stopped", FaultSwitch::Kind::Bool}};
}

void HostInterface::apply_self_test_faults(const FunctionConfig &function, HostInterfaceConfig &config) {
    config.self_test_answer = static_cast<uint16_t>(fault_int(function, "gvr_result", config.self_test_answer));
    config.self_test_silent = fault_bool(function, "gvr_silent");
    config.state_moving = fault_bool(function, "fw_state_moving");
    config.clock_stopped = fault_bool(function, "fw_clock_stopped");
}

HostInterface::HostInterface(Clock &clock, HostInterfaceConfig config, std::vector<std::string> &log)
    : clock_(clock), config_(config), log_(log) {}

// The scheduled callbacks hold `this`, so an event still waiting must not outlive the object.
HostInterface::~HostInterface() {
    if (pending_ != 0) clock_.cancel(pending_);
    if (self_test_ != 0) clock_.cancel(self_test_);
}

// Judged by the mode bits of the configured FWSM, not the live register: 0x8000, valid with mode
// 0, counts as absent, and starting loaded firmware does not change the answer.
bool HostInterface::firmware_present() const { return (config_.fwsm & FWSM_MODE_MASK) != 0; }

// The window is made of little-endian words: byte 6 is bits 23:16 of the word at offset 4.
uint8_t HostInterface::byte(uint32_t offset) const {
    return static_cast<uint8_t>(regs_->peek(config_.map.memory + (offset & ~3u)) >> (8 * (offset & 3)));
}

std::vector<uint8_t> HostInterface::memory() const {
    std::vector<uint8_t> bytes(MEMORY_BYTES);
    for (uint32_t i = 0; i < MEMORY_BYTES; ++i) bytes[i] = byte(i);
    return bytes;
}

void HostInterface::install(RegisterFile &regs) {
    regs_ = &regs;
    const HostInterfaceMap &map = config_.map;
    // In this map an offset of 0 means the part has no such register. HICR and the memory window
    // are added unconditionally.
    if (map.manc != 0) {
        const Register *prior = regs.find(map.manc);
        // Keeps the reset bits of a MANC register added earlier and puts the configured ones on
        // top.
        const uint32_t manc_reset = (prior != nullptr ? prior->reset : 0) | config_.manc;
        regs.add({.offset = map.manc, .name = "MANC", .reset = manc_reset,
                  .writable = ~(MANC_BLOCK_PHY_RESET | MANC_FLEX_BUSY), .on_read = [this](RegisterFile &, uint32_t value) {
                      return config_.flex_busy ? value | MANC_FLEX_BUSY : value;
                  }});
    }
    if (map.fwsm != 0) {
        regs.add({.offset = map.fwsm, .name = "FWSM", .reset = config_.fwsm,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      if (!config_.state_moving) return value;
                      // Steps the field in bits 18:16 by one; the mask makes 0x70000 wrap to 0
                      // instead of carrying into bit 19.
                      return (value & ~FWSM_STATE_MASK) | ((value + FWSM_STATE_STEP) & FWSM_STATE_MASK);
                  }});
    }
    if (map.self_test_result != 0)
        regs.add({.offset = map.self_test_result, .name = "HI_RESULT", .writable = 0xFFFFFFFF});
    if (map.firmware_clock != 0) {
        regs.add({.offset = map.firmware_clock, .name = "FW_CLOCK", .on_read = [this](RegisterFile &, uint32_t value) {
                      if (config_.clock_stopped || !firmware_present()) return value;
                      // Microseconds, cut to 32 bits: 2,500,000 ns reads as 2500.
                      return static_cast<uint32_t>(clock_.now_ns() / 1000);
                  }});
    }
    if (map.factps != 0)
        regs.add({.offset = map.factps, .name = "FACTPS", .reset = config_.function_active, .writable = 0xFFFFFFFF});
    const bool enabled = map.ten_gb_firmware ? !config_.disabled : firmware_present();
    const uint32_t hicr_reset = (enabled ? HICR_EN : 0) | (config_.loadable ? HICR_MEMORY_BASE_EN : 0);
    regs.add({.offset = map.control, .name = "HICR", .reset = hicr_reset,
              .writable = HICR_C | HICR_RESET_ENABLE | HICR_RESET,
              .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) { hicr_written(before, after); }});
    for (uint32_t word = 0; word < MEMORY_BYTES / 4; ++word) {
        regs.add({.offset = map.memory + 4 * word, .name = "HOST_IF[" + std::to_string(word) + "]",
                  .writable = 0xFFFFFFFF, .on_write = [this, word](RegisterFile &, uint32_t, uint32_t after) {
                      // Window writes go into the image only while the loader runs, and only the
                      // first 256 words belong to a block. With block 2 selected, word 5 lands at
                      // index 2 * 256 + 5 = 517.
                      if (!loader_ || word >= BLOCK_WORDS) return;
                      const size_t index = static_cast<size_t>(block_) * BLOCK_WORDS + word;
                      if (image_.size() <= index) image_.resize(index + 1);
                      image_[index] = after;
                  }});
    }
    if (map.hibba != 0) {
        regs.add({.offset = map.hibba, .name = "HIBBA", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      // Lower addresses select no block and leave the current one in place;
                      // 0x10800 selects block 2.
                      if (after < HIBBA_BLOCK) return;
                      block_ = (after - HIBBA_BLOCK) / HIBBA_STEP;
                      blocks_.push_back(block_);
                  }});
    }
    if (map.memory_enable != 0) regs.add({.offset = map.memory_enable, .name = "HI_MEM_ENABLE", .writable = 0xFFFFFFFF});
    if (config_.loadable && map.fwsts != 0) regs.add({.offset = map.fwsts, .name = "FWSTS"});
    // Comes last because the cookie is poked into window registers that have to exist by then.
    if (firmware_present() && !map.ten_gb_firmware) write_cookie();
}

// Acts on rising edges only, so rewriting HICR with the command bit still set starts nothing new.
// A reset is looked at first and returns, so a command bit raised in the same write is not
// started.
void HostInterface::hicr_written(uint32_t before, uint32_t after) {
    RegisterFile &regs = *regs_;
    if ((after & HICR_RESET) && !(before & HICR_RESET)) {
        log_.push_back("hi firmware reset");
        regs.clear_bits(config_.map.control, HICR_RESET | HICR_RESET_ENABLE);
        if (!config_.loadable) return;
        // Without this, a command still waiting could complete in the middle of the reset.
        if (pending_ != 0) clock_.cancel(pending_);
        regs.clear_bits(config_.map.fwsts, FWSTS_RESET_DONE);
        pending_ = clock_.schedule_in(config_.reset_ns, [this] {
            pending_ = 0;
            loader_ = true;
            // Each reset begins with an empty image, so words of an earlier download cannot mix
            // with the new ones.
            started_ = false;
            image_.clear();
            blocks_.clear();
            regs_->set_bits(config_.map.fwsts, FWSTS_RESET_DONE);
            regs_->poke(config_.map.fwsm, FWSM_LOADER);
            log_.push_back("hi loader ready");
        });
        return;
    }
    if (!(after & HICR_C) || (before & HICR_C)) return;
    const HostInterfaceMap &map = config_.map;
    if (map.ten_gb_firmware) {
        // These two checks only log; the command goes on regardless.
        if (config_.host_may_send && !config_.host_may_send())
            log_.push_back("violation host-interface command started without SW_FW_SYNC bit 0x400");
        if (map.memory_enable != 0 && (regs.peek(map.memory_enable) & map.memory_enable_bit) == 0)
            log_.push_back("violation host-interface command started without the memory enable bit");
    }
    // Clears the previous command's status, so that a set bit afterwards belongs to this one.
    regs.clear_bits(map.control, HICR_SV);
    // Nothing is scheduled and HICR_C stays set, so a polling driver sees a command that does not
    // finish.
    if (config_.busy) {
        log_.push_back("hi command held (busy)");
        return;
    }
    if (pending_ != 0) clock_.cancel(pending_);
    if (map.ten_gb_firmware) {
        // An immediate command is picked by the first window byte and handled within the register
        // write, without the command_ns delay.
        const auto known = config_.commands.find(byte(0));
        if (known != config_.commands.end() && known->second.immediate) {
            complete_10gb_command();
            return;
        }
    }
    // The window is read when this fires, not now, so changes made to the block in the meantime
    // are what gets checked.
    pending_ = clock_.schedule_in(config_.command_ns, [this] {
        pending_ = 0;
        if (config_.map.ten_gb_firmware) complete_10gb_command();
        else complete_command();
    });
}

void HostInterface::complete_command() {
    RegisterFile &regs = *regs_;
    // In loader mode the command means "start the image": the block is not examined, the mode
    // field goes from 4 to 0 with valid kept, and no status is reported.
    if (loader_) {
        loader_ = false;
        started_ = true;
        regs.poke(config_.map.fwsm, (regs.peek(config_.map.fwsm) & ~FWSM_MODE_MASK) | FWSM_VALID);
        regs.clear_bits(config_.map.control, HICR_C);
        log_.push_back("hi new firmware started, " + std::to_string(image_.size()) + " words");
        return;
    }
    const uint8_t id = byte(0);
    uint32_t total = 0, limit = 0;
    if (id == COMMAND_DHCP) {
        // The data length is 16 bits, low byte first: bytes 0x2C, 0x01 give 300, a total of 308.
        // Other commands hold it in byte 1 alone.
        total = DHCP_HEADER + (static_cast<uint32_t>(byte(6)) | static_cast<uint32_t>(byte(7)) << 8);
        limit = DHCP_LIMIT;
    } else {
        total = COMMAND_HEADER + byte(1);
        limit = MEMORY_BYTES;
    }
    bool header_ok = total <= limit;
    // The length is tested first so that an oversized block is never summed. All `total` bytes
    // must add to 0 modulo 256: 0x2F, 0, 0, 0xD1 passes.
    if (header_ok) {
        uint8_t sum = 0;
        for (uint32_t i = 0; i < total; ++i) sum = static_cast<uint8_t>(sum + byte(i));
        header_ok = sum == 0;
    }
    bool known = false;
    for (uint8_t command : KNOWN_COMMANDS) known = known || command == id;
    const bool status_valid = header_ok && known && !config_.no_status;
    // The command bit clears for a rejected block too; only HICR_SV tells the driver whether it
    // was accepted.
    regs.clear_bits(config_.map.control, HICR_C);
    if (status_valid) regs.set_bits(config_.map.control, HICR_SV);
    answers_.push_back({id, status_valid});
    log_.push_back("hi command " + hex2(id) + (status_valid ? " status valid" : " no status") +
                   (header_ok ? "" : " (bad header)"));
    if (id == COMMAND_DHCP && status_valid) write_cookie();
    // The self test runs in the GVR mode only (FWSM bits 3:1 = 011).
    const bool gvr_mode = config_.map.fwsm != 0 && (regs.peek(config_.map.fwsm) & FWSM_MODE_MASK) == FWSM_MODE_GVR;
    if (id == COMMAND_SELF_TEST && status_valid && gvr_mode && !config_.self_test_silent &&
        config_.map.self_test_result != 0) {
        // A repeated self test restarts the delay. It has its own event, so a following command
        // does not cancel it.
        if (self_test_ != 0) clock_.cancel(self_test_);
        self_test_ = clock_.schedule_in(config_.self_test_ns, [this] {
            self_test_ = 0;
            const uint32_t offset = config_.map.self_test_result;
            // Replaces the low half only: 0x12345678 with answer 0x0001 becomes 0x12340001.
            regs_->poke(offset, (regs_->peek(offset) & 0xFFFF0000u) | config_.self_test_answer);
            log_.push_back("hi self test result " + hex2(config_.self_test_answer));
        });
    }
}

void HostInterface::complete_10gb_command() {
    RegisterFile &regs = *regs_;
    const uint32_t control = config_.map.control;
    std::vector<uint8_t> memory_bytes = memory();
    const uint8_t id = memory_bytes[0];
    const auto known = config_.commands.find(id);
    bool checks_out = known != config_.commands.end();
    std::string why;
    if (!checks_out) why = " (unknown)";
    std::vector<uint8_t> command;
    if (checks_out) {
        const HostInterfaceCommand &form = known->second;
        const uint32_t length = form.long_length ? (static_cast<uint32_t>(memory_bytes[1]) << 8 | memory_bytes[2])
                                                 : memory_bytes[1];
        // A non-zero maximum makes the length a range, which must also fit the window; otherwise
        // it has to match exactly. The long form is high byte first, so 0x01, 0x00 is 256.
        const bool length_ok = form.max_data_length != 0
                                   ? length >= form.data_length && length <= form.max_data_length &&
                                         COMMAND_HEADER + length <= MEMORY_BYTES
                                   : length == form.data_length;
        // A bad length falls back to the declared one, which keeps the sum and the copy below
        // independent of what the host wrote.
        const uint32_t total = COMMAND_HEADER + (length_ok ? length : form.data_length);
        uint8_t sum = 0;
        for (uint32_t i = 0; i < total; ++i) sum = static_cast<uint8_t>(sum + memory_bytes[i]);
        if (!length_ok) {
            checks_out = false;
            why = " (bad length)";
        } else if (form.checksummed && sum != 0) {
            checks_out = false;
            why = " (bad checksum)";
        }
        command.assign(memory_bytes.begin(), memory_bytes.begin() + total);
    }
    const bool status_valid = checks_out && !config_.no_status;
    uint8_t status = 0;
    uint64_t busy = 0;
    const bool error_candidate = config_.error_command < 0 || config_.error_command == id;
    // Counts from 1 and includes commands that failed their checks.
    if (error_candidate) ++error_candidates_;
    if (checks_out) {
        // The handler runs before the forced error is applied, so whatever it does still happens
        // when its status is replaced.
        status = known->second.answer(command, memory_bytes);
        // With error_from 2 and error_count 1 only the second candidate gets the forced status; a
        // count of 0 keeps the error on from there.
        if (config_.error_status >= 0 && error_candidate && error_candidates_ >= config_.error_from &&
            (config_.error_count == 0 || error_candidates_ < config_.error_from + config_.error_count))
            status = static_cast<uint8_t>(config_.error_status);
        if (known->second.busy_ns) busy = known->second.busy_ns();
        // The reply header: the command, the reply length, the status and the sum that makes the header add to 0.
        memory_bytes[1] = known->second.reply_length;
        memory_bytes[2] = status;
        memory_bytes[3] = static_cast<uint8_t>(0 - (memory_bytes[0] + memory_bytes[1] + status));
        for (uint32_t word = 0; word < MEMORY_BYTES / 4; ++word) {
            uint32_t value = 0;
            for (unsigned i = 0; i < 4; ++i) value |= static_cast<uint32_t>(memory_bytes[4 * word + i]) << (8 * i);
            regs.poke(config_.map.memory + 4 * word, value);
        }
    }
    answers_.push_back({id, status_valid, status});
    log_.push_back("hi command " + hex2(id) + (status_valid ? " status " + hex2(status) : " no status") + why);
    // The reply is already in the window at this point, so a driver that waits for HICR_C to clear
    // finds it complete.
    const auto finish = [this, control, status_valid] {
        regs_->clear_bits(control, HICR_C);
        if (status_valid) regs_->set_bits(control, HICR_SV);
    };
    if (busy == UINT64_MAX) return;  // the firmware waits for the part for ever
    if (busy == 0) {
        finish();
        return;
    }
    // Kept in pending_ so that a loadable part's reset or a new command can cancel the wait;
    // `finish` is copied because the local is gone by then.
    pending_ = clock_.schedule_in(busy, [this, finish] {
        pending_ = 0;
        finish();
    });
}

void HostInterface::write_cookie() {
    uint8_t cookie[16] = {};
    for (unsigned i = 0; i < 4; ++i) cookie[i] = static_cast<uint8_t>(COOKIE_SIGNATURE >> (8 * i));
    cookie[4] = config_.dhcp_status;
    uint8_t sum = 0;
    // Byte 15 is left out as it holds the result. The signature adds to 0x145, so with a status of
    // 0 the sum is 0x45 and byte 15 becomes 0xBB.
    for (unsigned i = 0; i < 15; ++i) sum = static_cast<uint8_t>(sum + cookie[i]);
    cookie[15] = static_cast<uint8_t>(0 - sum);
    for (unsigned word = 0; word < 4; ++word) {
        uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i) value |= static_cast<uint32_t>(cookie[4 * word + i]) << (8 * i);
        regs_->poke(config_.map.memory + COOKIE_OFFSET + 4 * word, value);
    }
}

}  // namespace sim
