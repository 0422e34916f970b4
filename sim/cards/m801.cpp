#include "m801.h"

#include <map>
#include <memory>

#include "clock.h"
#include "device.h"
#include "machine.h"
#include "nvm.h"
#include "pcibus.h"
#include "platform.h"
#include "spi_eeprom.h"
#include "spi_engine.h"

namespace sim {

namespace {

enum : uint32_t {
    DEBUG_MODE = 0x73254,
    FLASH_BAR_CTL = 0x9CE78,
    PF_ID = 0x9E880,
    GLNVM_ULD = 0xB6008,
    GLNVM_GENS = 0xB6100,
    GLNVM_FLA = 0xB6108,
    RESET_TRIGGER = 0xB8190,
    RESET_DELAY = 0xB8180,
    DEVICE_STATE = 0xB8188,
    RESET_FLUSH = 0xB612C,
    TIMER = 0xB8214,
    PF_RESET = 0x91800,
    PORT_NUMBER = 0x1C0480,
};
constexpr uint64_t FLASH_WINDOW = 0x1000000;
constexpr AqRegisterSet PF_SET = {0x80300, 0x80400, 0x80200, 0x80000, 0x80100,
                                  0x80380, 0x80480, 0x80280, 0x80080, 0x80180};
constexpr uint32_t SR_EXPONENT = 6;  // 512 << 6 words: one 64 KB bank
constexpr uint32_t MODULE_UNIT = m801::MODULE_UNIT;

struct Card {
    Card(Platform &platform, std::shared_ptr<Nvm> image) : nvm(std::move(image)), firmware(platform, nvm, log) {}

    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    AdminQueueFirmware firmware;
    std::vector<std::unique_ptr<SpiEngine>> engines;
    bool blank_nvm = false, debug_mode = false, flash_hidden = false, spi_error = false;
    uint32_t timer_offset = 0;

    uint32_t bytes() const { return static_cast<uint32_t>(nvm->size_words() * 2); }
    uint8_t byte(uint64_t at) const {
        const uint16_t w = nvm->read(at / 2);
        return static_cast<uint8_t>((at & 1) ? w >> 8 : w);
    }
    void store(uint64_t at, uint8_t value) {
        const uint16_t w = nvm->read(at / 2);
        nvm->write(at / 2, (at & 1) ? static_cast<uint16_t>((w & 0x00FF) | value << 8)
                                    : static_cast<uint16_t>((w & 0xFF00) | value));
    }
    // The valid bank (bits 7:6 of its first byte 01), the first one first; none: -1.
    int64_t bank() const {
        for (uint32_t b : {0u, m801::BANK_BYTES})
            if (b < bytes() && (byte(b) & 0xC0) == 0x40) return b;
        return -1;
    }
    uint16_t sr_word(uint32_t index) const {
        const int64_t b = bank();
        return b < 0 ? 0xFFFF : static_cast<uint16_t>(byte(b + 2 * index) | byte(b + 2 * index + 1) << 8);
    }
    // A module by its pointer word: start and size in bytes (pointer with bit 15: 4 KB units).
    bool module(uint8_t pointer, uint64_t &start, uint32_t &size) const {
        const int64_t b = bank();
        if (b < 0) return false;
        if (pointer == 0) {
            start = static_cast<uint64_t>(b);
            size = m801::BANK_BYTES;
            return true;
        }
        const uint16_t word = sr_word(pointer);
        if ((word & 0x8000) == 0 || word == 0xFFFF) return false;
        start = uint64_t{word & 0x7FFFu} * MODULE_UNIT;
        size = uint32_t{sr_word(pointer + 1u)} * MODULE_UNIT;
        return start + size <= bytes();
    }
};

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

class M801Model : public RegisterModel {
public:
    M801Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), function_(function.function) {}

    Card &card() { return *card_; }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) build(bar(memory->index));
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (index == 0 && offset >= FLASH_WINDOW) {
            Card &c = *card_;
            uint32_t value = 0;
            for (unsigned b = 0; b < size; ++b) {
                const uint64_t at = offset - FLASH_WINDOW + b;
                value |= uint32_t{at < c.bytes() ? c.byte(at) : uint8_t{0xFF}} << (8 * b);
            }
            return value;
        }
        return RegisterModel::bar_read(index, offset, size);
    }

private:
    void build(RegisterFile &regs) {
        Card &c = *card_;
        c.firmware.attach(regs, PF_SET, static_cast<int>(function_), "pf" + std::to_string(function_));
        unsigned code = 0;
        while ((0x10000u << code) < c.bytes() && code < 7) ++code;
        regs.add({.offset = DEBUG_MODE, .name = "DEBUG_MODE", .reset = c.debug_mode ? 1u : 0u});
        regs.add({.offset = FLASH_BAR_CTL, .name = "FLASH_BAR_CTL", .reset = (c.flash_hidden ? 0u : 0x8u) | code << 6});
        regs.add({.offset = PF_ID, .name = "PF_ID", .reset = function_ & 7});
        regs.add({.offset = PORT_NUMBER, .name = "PORT_NUMBER", .reset = function_ & 3});
        regs.add({.offset = GLNVM_ULD, .name = "GLNVM_ULD", .reset = 0x18});
        regs.add({.offset = GLNVM_GENS, .name = "GLNVM_GENS", .reset = SR_EXPONENT << 5});
        regs.add({.offset = GLNVM_FLA, .name = "GLNVM_FLA", .reset = c.blank_nvm ? 0u : 0x40u});
        regs.add({.offset = RESET_DELAY, .name = "RESET_DELAY", .reset = 0x8, .writable = 0x3F});
        regs.add({.offset = DEVICE_STATE, .name = "DEVICE_STATE"});
        regs.add({.offset = RESET_FLUSH, .name = "RESET_FLUSH"});
        regs.add({.offset = RESET_TRIGGER, .name = "RESET_TRIGGER", .writable = 0x7,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      if (after & ~before) card_->log.push_back("reset request " + flash_hex(after & ~before, 1));
                  }});
        regs.add({.offset = PF_RESET, .name = "PF_RESET", .writable = 0x1, .self_clearing = 0x1,
                  .self_clear_ns = 100'000});
        regs.add({.offset = TIMER, .name = "TIMER", .on_read = [this](RegisterFile &file, uint32_t) {
                      return static_cast<uint32_t>(file.clock().now_ns() / 1000) + card_->timer_offset;
                  }});
        SpiEngine::Storage storage{[this] { return card_->bytes(); },
                                   [this](uint32_t at) { return card_->byte(at); },
                                   [this](uint32_t at, uint8_t value) { card_->store(at, value); }};
        c.engines.push_back(std::make_unique<SpiEngine>(regs.clock(), regs, *find_flash_chip("capacity2m"),
                                                        std::move(storage), c.log));
        c.engines.back()->error = c.spi_error;
    }

    std::shared_ptr<Card> card_;
    uint32_t function_;
};

M801Model &model_at(const std::string &location) { return device_as<M801Model>(location, "an m801"); }

}  // namespace

ModelDefinition m801_model() {
    ModelDefinition definition;
    definition.name = "m801";
    definition.needs_nvm = true;
    using Kind = FaultSwitch::Kind;
    definition.faults = AdminQueueFirmware::fault_switches();
    for (const char *name : {"blank_nvm", "debug_mode", "flash_hidden", "timer_wrap", "spi_error"})
        definition.faults.push_back({name, Kind::Bool});
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        if (nvm == nullptr) throw FunctionError("nvm", "the m801 model needs its flash image");
        const size_t bytes = nvm->size_words() * 2;
        bool sized = false;
        for (size_t b = 0x20000; b <= 0x1000000; b *= 2) sized |= bytes == b;
        if (!sized)
            throw FunctionError("nvm", nvm->host_path() + " holds " + std::to_string(bytes) +
                                           " bytes; an m801 flash image holds a power of two from 128 KB to 16 MB");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform, nvm);
            Card *raw = card.get();
            card->firmware.version_bytes = true;
            card->firmware.faults.api_major = 0;
            card->firmware.faults.api_minor = 1;
            card->firmware.nvm_region = [raw](uint8_t module, uint32_t offset, uint32_t length, uint64_t &address) {
                uint64_t start = 0;
                uint32_t size = 0;
                if (!raw->module(module, start, size) || uint64_t{offset} + length > size) return false;
                address = start + offset;
                return true;
            };
            card->firmware.nvm_module = [raw](uint8_t module, uint64_t &address, uint32_t &size) {
                return module != 0 && raw->module(module, address, size);
            };
            slot = card;
        }
        card->firmware.gather(function);
        card->blank_nvm |= fault_bool(function, "blank_nvm");
        card->firmware.faults.stalled |= card->blank_nvm;  // no valid NVM, no firmware
        card->debug_mode |= fault_bool(function, "debug_mode");
        card->flash_hidden |= fault_bool(function, "flash_hidden");
        card->spi_error |= fault_bool(function, "spi_error");
        for (auto &engine : card->engines) engine->error = card->spi_error;
        if (fault_bool(function, "timer_wrap"))
            card->timer_offset = static_cast<uint32_t>(0x100000000ull - 1'000'000 - platform.clock.now_ns() / 1000);
        return std::make_unique<M801Model>(platform.clock, function, card);
    };
    return definition;
}

std::vector<std::string> m801_log(const std::string &location) { return model_at(location).card().log; }
void m801_clear_log(const std::string &location) {
    Card &card = model_at(location).card();
    card.log.clear();
    card.firmware.commands.clear();
}
std::vector<AqCommand> m801_commands(const std::string &location) { return model_at(location).card().firmware.commands; }
std::vector<std::string> m801_log_problems(const std::string &location) { return model_at(location).card().firmware.problems(); }

}  // namespace sim
