/*
 * Simulates one function of a network card whose state hangs on a flash image shared by the
 * functions that name it. Creating a function finds or builds the image's Card, merges the
 * function's fault switches into it and returns an M801Model that holds a share of it. Attaching
 * the BARs then fills the function's register file and ties it to the card's admin-queue firmware
 * and an SPI engine. Firmware commands, the window in BAR 0 and the SPI engine all end in the same
 * Nvm, so a change made by one path shows on the others.
 */
#include "m801.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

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

constexpr uint32_t RXQ_CONTEXT = 0x280000, RXQ_CONTEXT_STEP = 8192, RXQ_CONTEXT_DWORDS = 2048 + 7;
constexpr uint16_t VSI_TOTAL = 64;
constexpr uint16_t RC_ENOENT = 2, RC_EINVAL = AdminQueueFirmware::RC_EINVAL;

// State common to the functions of one image. Its address must stay fixed, because the hook set in
// the constructor captures this and the callbacks set in m801_model hold a raw pointer; it is
// therefore built inside a shared_ptr. Members are constructed in the order declared, so nvm and
// log must stay ahead of firmware, which is given both.
struct Card {
    Card(Platform &platform, std::shared_ptr<Nvm> image) : nvm(std::move(image)), firmware(platform, nvm, log) {
        firmware.reach_registers(files);
        firmware.more_commands = [this](const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer,
                                        bool &write_buffer) { return command(queue, desc, buffer, write_buffer); };
    }

    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    AdminQueueFirmware firmware;
    std::map<int, RegisterFile *> files;  // BAR 0 of each function
    // ---- the switch commands' state: VSIs (number -> properties), resources (type, id), storm thresholds
    std::map<uint16_t, std::vector<uint8_t>> vsis;
    std::set<std::pair<uint16_t, uint16_t>> resources;
    // Counts up with each allocation; a freed id is not handed out again until the 16 bits wrap.
    uint16_t next_resource = 1;
    uint32_t storm[3] = {};
    // Kept by the card so that a function created later with spi_error can still reach the engines
    // built earlier.
    std::vector<std::unique_ptr<SpiEngine>> engines;
    bool blank_nvm = false, debug_mode = false, flash_hidden = false, spi_error = false;
    // Microseconds added to the TIMER register; nonzero once timer_wrap was asked for.
    uint32_t timer_offset = 0;

    uint32_t bytes() const { return static_cast<uint32_t>(nvm->size_words() * 2); }
    // The Nvm holds 16-bit words and the flash is addressed in bytes: an even address is the low
    // byte, an odd one the high byte. Word 0 = 0xA742 gives byte 0 = 0x42 and byte 1 = 0xA7.
    uint8_t byte(uint64_t at) const {
        const uint16_t w = nvm->read(at / 2);
        return static_cast<uint8_t>((at & 1) ? w >> 8 : w);
    }
    // Read, merge and write back, so the other byte of the word survives: storing 0x80 at address
    // 1 over 0xA742 leaves 0x8042.
    void store(uint64_t at, uint8_t value) {
        const uint16_t w = nvm->read(at / 2);
        nvm->write(at / 2, (at & 1) ? static_cast<uint16_t>((w & 0x00FF) | value << 8)
                                    : static_cast<uint16_t>((w & 0xFF00) | value));
    }
    // The valid bank (bits 7:6 of its first byte 01), the first one first; none: -1.
    int64_t bank() const {
        // A first byte of 0x42 masks to 0x40 and is valid; 0x80 masks to 0x80 and an erased 0xFF
        // to 0xC0, so neither passes. With two valid banks the lower one wins. The answer is
        // worked out afresh on each call, so rewriting a bank's first byte switches banks at once.
        for (uint32_t b : {0u, m801::BANK_BYTES})
            if (b < bytes() && (byte(b) & 0xC0) == 0x40) return b;
        return -1;
    }
    // A word of the valid bank, low byte first. Without a valid bank it reads like erased flash,
    // 0xFFFF, which module() then rejects.
    uint16_t sr_word(uint32_t index) const {
        const int64_t b = bank();
        return b < 0 ? 0xFFFF : static_cast<uint16_t>(byte(b + 2 * index) | byte(b + 2 * index + 1) << 8);
    }
    // The commands beyond the firmware block's: MAC address write, port parameters, resources, VSIs, storm
    // control, switch rules and transmit queues (sim/README.md, "m801").
    bool command(const std::string &queue, AqDescriptor &desc, std::vector<uint8_t> &buffer, bool &write_buffer) {
        // The parameters are read and written as bytes, with 16-bit fields little-endian at byte
        // offsets; set16 edits the descriptor in place, which is how the results get back to the
        // caller.
        auto *params = reinterpret_cast<uint8_t *>(desc.param);
        auto p16 = [&](size_t at) { return static_cast<uint16_t>(params[at] | params[at + 1] << 8); };
        auto set16 = [&](size_t at, uint16_t v) {
            params[at] = static_cast<uint8_t>(v);
            params[at + 1] = static_cast<uint8_t>(v >> 8);
        };
        auto b16 = [&](size_t at) { return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8); };
        // VSIs in use and still free, for the reply; call it after the map has changed, or the
        // counts are one off.
        auto vsi_counts = [&] {
            set16(4, static_cast<uint16_t>(vsis.size()));
            set16(6, static_cast<uint16_t>(VSI_TOTAL - vsis.size()));
        };
        const std::string name = queue + " ";
        switch (desc.opcode) {
            case 0x0108:
                log.push_back(name + "mac address write type " + flash_hex(p16(0), 4));
                return true;
            case 0x0203:
                log.push_back(name + "port parameters " + flash_hex(p16(0), 1) + " vsi " + std::to_string(p16(2)));
                return true;
            case 0x0208:
            case 0x0209: {
                const bool allocate = desc.opcode == 0x0208;
                const uint16_t count = p16(0);
                // Each resource takes a 6-byte entry, type at 0 and id at 4. Checking the size
                // first keeps the loop inside the buffer: three entries need 18 bytes. A count of
                // zero is refused too.
                if (count == 0 || buffer.size() < 6u * count) {
                    desc.retval = RC_EINVAL;
                    return true;
                }
                for (uint16_t i = 0; i < count; ++i) {
                    // Allocation takes the type from the entry and makes up the id, which is
                    // written back at offset 4; freeing takes both from the entry.
                    const uint16_t type = b16(6u * i), id = allocate ? next_resource++ : b16(6u * i + 4);
                    if (allocate) {
                        resources.insert({type, id});
                        buffer[6u * i + 4] = static_cast<uint8_t>(id);
                        buffer[6u * i + 5] = static_cast<uint8_t>(id >> 8);
                    } else if (resources.erase({type, id}) == 0) {
                        // The loop goes on after an unknown pair, so the entries behind it are
                        // still freed although the command as a whole fails.
                        desc.retval = RC_ENOENT;
                    }
                    log.push_back(name + (allocate ? "allocate" : "free") + " resource type " + std::to_string(type) +
                                  " id " + std::to_string(id) + (desc.retval != 0 ? " unknown" : ""));
                }
                write_buffer = allocate;
                return true;
            }
            case 0x0210: {
                // With bit 15 set the caller names the VSI in bits 10:0 (0x8005 asks for 5);
                // otherwise the loop takes the lowest free number. That loop ends because the map
                // holds at most VSI_TOTAL entries.
                uint16_t number = p16(0) & 0x7FF;
                if ((p16(0) & 0x8000) == 0)
                    for (number = 0; vsis.count(number) != 0; ++number) {
                    }
                // Refuses a requested number already in use and a full table. With 0 to 63 taken
                // the search above stops at 64, and the size test turns that down.
                if (vsis.count(number) != 0 || vsis.size() >= VSI_TOTAL) {
                    desc.retval = RC_EINVAL;
                    return true;
                }
                vsis[number] = buffer;
                set16(0, number);
                vsi_counts();
                log.push_back(name + "vsi add " + std::to_string(number));
                return true;
            }
            case 0x0211:
            case 0x0212:
            case 0x0213: {
                const uint16_t number = p16(0) & 0x7FF;
                auto found = vsis.find(number);
                if (found == vsis.end()) {
                    desc.retval = RC_ENOENT;
                    return true;
                }
                const char *what = "vsi update ";
                if (desc.opcode == 0x0211) {
                    found->second = buffer;
                } else if (desc.opcode == 0x0212) {
                    // Zeroed first, so that a reply buffer longer than the stored properties
                    // carries no leftover bytes from the request behind them.
                    std::fill(buffer.begin(), buffer.end(), 0);
                    std::copy_n(found->second.begin(), std::min(found->second.size(), buffer.size()), buffer.begin());
                    write_buffer = true;
                    what = "vsi get ";
                } else {
                    // A 1 in the second word keeps the VSI and its properties: the command
                    // succeeds and the counts stay as they were. Otherwise found is invalid after
                    // the erase and must not be used below it.
                    const bool keep = p16(2) == 1;
                    if (!keep) vsis.erase(found);
                    what = keep ? "vsi free (kept) " : "vsi free ";
                }
                vsi_counts();
                log.push_back(name + what + std::to_string(number));
                return true;
            }
            case 0x0280:
                // The first two thresholds keep 19 bits, the third dword is stored whole; opcode
                // 0x0281 hands back these stored values, so the caller sees the masked ones.
                for (int i = 0; i < 3; ++i) storm[i] = i < 2 ? desc.param[i] & 0x7FFFF : desc.param[i];
                log.push_back(name + "storm control " + std::to_string(storm[0]) + " " + std::to_string(storm[1]) + " " +
                              flash_hex(storm[2], 1));
                return true;
            case 0x0281:
                for (int i = 0; i < 3; ++i) desc.param[i] = storm[i];
                return true;
            case 0x02A0:
            case 0x02A1:
            case 0x02A2:
                log.push_back(name + "switch rules " + flash_hex(desc.opcode, 4) + " " + std::to_string(buffer.size()));
                return true;
            case 0x0C20:
                log.push_back(name + "add lan txq " + std::to_string(params[0]));
                return true;
            // False tells the caller that the opcode was not handled here; the handled cases
            // return true even when they fail, with the error in desc.retval.
            default: return false;
        }
    }

    // A module by its pointer word: start and size in bytes (pointer with bit 15: 4 KB units).
    bool module(uint8_t pointer, uint64_t &start, uint32_t &size) const {
        const int64_t b = bank();
        if (b < 0) return false;
        // Pointer 0 has no pointer word: it stands for the valid bank itself.
        if (pointer == 0) {
            start = static_cast<uint64_t>(b);
            size = m801::BANK_BYTES;
            return true;
        }
        const uint16_t word = sr_word(pointer);
        // A pointer without bit 15 is not in 4 KB units and is refused. 0xFFFF has bit 15 set as
        // well, so erased words need the separate test.
        if ((word & 0x8000) == 0 || word == 0xFFFF) return false;
        // The built image has 0x8020 in word 0x42 and 4 in word 0x43, which gives a start of 0x20
        // * 4096 = 0x20000 and a size of 16 KB.
        start = uint64_t{word & 0x7FFFu} * MODULE_UNIT;
        size = uint32_t{sr_word(pointer + 1u)} * MODULE_UNIT;
        // The sum is 64 bits wide and cannot wrap. On failure start and size may already be filled
        // in, so callers must look at the result first.
        return start + size <= bytes();
    }
};

// Weak pointers let a card go with its last function. A live card owns its Nvm, so the address
// used as key cannot pass to another image meanwhile.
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
        // Offsets from 0x1000000 up go to the flash and skip the register file. The value is put
        // together byte by byte, lowest address in the low byte, so a read across the end of the
        // image gets its real bytes and 0xFF for the rest.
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
        c.files[static_cast<int>(function_)] = &regs;
        // The receive-queue contexts of this function: plain storage.
        for (uint32_t i = 0; i < RXQ_CONTEXT_DWORDS; ++i)
            regs.add({.offset = RXQ_CONTEXT + RXQ_CONTEXT_STEP * (function_ & 7) + 4 * i, .writable = 0xFFFFFFFF});
        // The smallest code for which 64 KB << code covers the image, held to three bits: 256 KB
        // gives 2, so FLASH_BAR_CTL reads 0x8 | 2 << 6 = 0x88 when the flash is not hidden.
        unsigned code = 0;
        while ((0x10000u << code) < c.bytes() && code < 7) ++code;
        // The reset values here take the card's fault flags as they stand now; a switch merged
        // later does not alter registers already added.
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
                      // Logs just the bits that go from 0 to 1, so writing the same trigger value
                      // again adds no line.
                      if (after & ~before) card_->log.push_back("reset request " + flash_hex(after & ~before, 1));
                  }});
        regs.add({.offset = PF_RESET, .name = "PF_RESET", .writable = 0x1, .self_clearing = 0x1,
                  .self_clear_ns = 100'000, .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      if (after & ~before & 1) card_->log.push_back("pf" + std::to_string(function_) + " reset");
                  }});
        // Virtual microseconds since the clock's zero plus the offset, in 32-bit arithmetic, so
        // the value wraps as a 32-bit counter does.
        regs.add({.offset = TIMER, .name = "TIMER", .on_read = [this](RegisterFile &file, uint32_t) {
                      return static_cast<uint32_t>(file.clock().now_ns() / 1000) + card_->timer_offset;
                  }});
        // The engine works on bytes, so it goes through Card::byte and store instead of the
        // word-wide Nvm; image size and contents are fetched at each call and not copied.
        SpiEngine::Storage storage{[this] { return card_->bytes(); },
                                   [this](uint32_t at) { return card_->byte(at); },
                                   [this](uint32_t at, uint8_t value) { card_->store(at, value); }};
        c.engines.push_back(std::make_unique<SpiEngine>(regs.clock(), regs, *find_flash_chip("capacity2m"),
                                                        std::move(storage), c.log));
        // This engine did not exist when the switches were gathered, so the flag is applied here;
        // the loop in m801_model covers engines that already do.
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
        // Doubles from 128 KB to 16 MB, so an odd size such as 384 KB matches no step and is
        // refused.
        for (size_t b = 0x20000; b <= 0x1000000; b *= 2) sized |= bytes == b;
        if (!sized)
            throw FunctionError("nvm", nvm->host_path() + " holds " + std::to_string(bytes) +
                                           " bytes; an m801 flash image holds a power of two from 128 KB to 16 MB");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        // A new card is needed for the first function of an image or after the last one has gone.
        // A card found here keeps its log, VSIs and earlier faults.
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform, nvm);
            // The callbacks below are stored inside the card. Capturing the shared_ptr would make
            // the card own itself and never be freed, so they take a plain pointer, which lives as
            // long as they do.
            Card *raw = card.get();
            card->firmware.version_bytes = true;
            card->firmware.faults.api_major = 0;
            card->firmware.faults.api_minor = 1;
            card->firmware.nvm_region = [raw](uint8_t module, uint32_t offset, uint32_t length, uint64_t &address) {
                uint64_t start = 0;
                uint32_t size = 0;
                // Offset and length are added in 64 bits, so a huge offset cannot wrap past the
                // check. In the 16 KB module at 0x20000, offset 0x3000 with length 0x1000 just
                // fits and gives address 0x23000.
                if (!raw->module(module, start, size) || uint64_t{offset} + length > size) return false;
                address = start + offset;
                return true;
            };
            // The LAN address is words 0-2 of the valid bank; the card keeps no port address.
            card->firmware.lan_mac_words = [raw](uint32_t, uint32_t &offset) {
                const int64_t bank = raw->bank();
                // Bank addresses are bytes and the firmware wants words: the bank at 0x10000
                // starts at word 0x8000. When there is no bank the result is false and the offset
                // means nothing.
                offset = static_cast<uint32_t>(bank / 2);
                return bank >= 0;
            };
            card->firmware.port_mac_words = [](uint32_t, uint32_t &) { return false; };
            card->firmware.nvm_module = [raw](uint8_t module, uint64_t &address, uint32_t &size) {
                // Module 0, the bank itself, is refused here although nvm_region accepts it.
                return module != 0 && raw->module(module, address, size);
            };
            slot = card;
        }
        card->firmware.gather(function);
        // The switches are ORed in: one function that names a fault sets it for the whole card,
        // and a later function without it does not clear it.
        card->blank_nvm |= fault_bool(function, "blank_nvm");
        card->firmware.faults.stalled |= card->blank_nvm;  // no valid NVM, no firmware
        card->debug_mode |= fault_bool(function, "debug_mode");
        card->flash_hidden |= fault_bool(function, "flash_hidden");
        card->spi_error |= fault_bool(function, "spi_error");
        for (auto &engine : card->engines) engine->error = card->spi_error;
        // Puts the timer one virtual second before its wrap. At 5,000,000 us the offset is
        // 4,288,967,296, so TIMER reads 4,293,967,296, which is 1,000,000 short of 2^32.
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
bool m801_nvm_lock_kept(const std::string &location) { return model_at(location).card().firmware.nvm_lock_kept(); }
std::vector<AqCommand> m801_commands(const std::string &location) { return model_at(location).card().firmware.commands; }
std::vector<std::string> m801_log_problems(const std::string &location) { return model_at(location).card().firmware.problems(); }

}  // namespace sim
