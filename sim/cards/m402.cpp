#include "m402.h"

#include <algorithm>
#include <map>
#include <memory>

#include "clock.h"
#include "device.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

// Registers of BAR 0.
enum : uint32_t {
    CTRL = 0x00000,
    STATUS = 0x00008,
    CTRL_EXT = 0x00018,
    ESDP = 0x00020,
    RXCTRL = 0x03000,
    HLREG0 = 0x04240,
    MSCA = 0x0425C,
    MSRWD = 0x04260,
    AUTOC = 0x042A0,
    LINKS = 0x042A4,
    AUTOC2 = 0x042A8,
    ANLP1 = 0x042B0,
    MMNGC = 0x042D0,
    RAL0 = 0x05400,
    RAH0 = 0x05404,
    MANC = 0x05820,
    PFDTXGSWC = 0x08220,
    SECRXCTRL = 0x08D00,
    SECRXSTAT = 0x08D04,
    EEC = 0x10010,
    EERD = 0x10014,
    FLA = 0x1001C,
    FLOP = 0x1013C,
    SWSM = 0x10140,
    FWSM = 0x10148,
    FACTPS = 0x10150,
    SW_FW_SYNC = 0x10160,
    GCR_EXT = 0x11050,
    FLASH_BAR_CTRL = 0x110F4,
    CORECTL = 0x14F00,
};
constexpr uint64_t FLASH_WINDOW = 0x20000;

constexpr uint32_t CTRL_GIO_DIS = 0x4, CTRL_RST = 0x8, CTRL_LNK_RST = 0x4000000;
constexpr uint32_t STATUS_GIO = 0x80000;
constexpr uint32_t EEC_SK = 0x1, EEC_CS = 0x2, EEC_DI = 0x4, EEC_DO = 0x8, EEC_PINS = EEC_SK | EEC_CS | EEC_DI;
constexpr uint32_t EEC_FWE = 0x30, EEC_FWE_DIS = 0x10;
constexpr uint32_t EEC_REQ = 0x40, EEC_GNT = 0x80, EEC_PRES = 0x100, EEC_AUTO_RD = 0x200, EEC_ADDR16 = 0x400;
constexpr uint32_t FLA_SCK = 0x1, FLA_CS = 0x2, FLA_SI = 0x4, FLA_SO = 0x8, FLA_REQ = 0x10, FLA_GNT = 0x20;
constexpr uint32_t FLA_PINS = FLA_SCK | FLA_CS | FLA_SI;
constexpr uint32_t FLA_ERASE = 0xBFF00000;  // sector number, sector erase, chip erase
constexpr uint32_t SWSM_SMBI = 0x1, SWSM_SWESMBI = 0x2;
constexpr uint32_t SYNC_NVM = 0x1, SYNC_SOFTWARE = 0x1F, SYNC_FIRMWARE_NVM = 0x20;
constexpr uint32_t MSCA_BUSY = 0x40000000;
constexpr uint32_t CORECTL_READ = 0x10000;

// The serial flash behind FLA: identification and reads of an erased part.
struct SpiFlash {
    static constexpr uint8_t JEDEC[3] = {0xC2, 0x24, 0x15};  // a 2 MB part
    static constexpr uint32_t BYTES = 0x200000;

    bool selected = false, sk = false, so = true;
    uint8_t opcode = 0;
    unsigned bits = 0;
    uint32_t shift = 0, address = 0;
    std::vector<uint8_t> out;  // bytes to shift out after the command
    size_t out_index = 0;
    int out_bit = 7;
    bool sending = false;
    bool reading = false;
    bool skip_first = false;  // the falling edge right after the command keeps the first bit on the line

    void pins(bool cs_selected, bool clock_high, bool si) {
        if (!cs_selected) {
            selected = false;
            sk = clock_high;
            so = true;
            return;
        }
        if (!selected) {
            selected = true;
            bits = 0;
            shift = 0;
            sending = false;
            reading = false;
            sk = clock_high;
            return;
        }
        if (clock_high == sk) return;
        sk = clock_high;
        if (clock_high) {
            if (sending) return;
            shift = shift << 1 | si;
            ++bits;
            if (bits == 8) {
                opcode = static_cast<uint8_t>(shift);
                if (opcode == 0x9F) begin({JEDEC[0], JEDEC[1], JEDEC[2]});
                else if (opcode == 0x05) begin({0x00});
                else if (opcode != 0x03 && opcode != 0x0B) bits = 0x100;  // ignored until deselect
            } else if ((opcode == 0x03 || opcode == 0x0B) && bits == 32) {
                address = shift & 0xFFFFFF;
                reading = true;
                begin({0xFF});
            }
        } else if (sending) {
            if (skip_first) {
                skip_first = false;
                return;
            }
            if (--out_bit < 0) {
                out_bit = 7;
                if (++out_index >= out.size()) out_index = reading ? 0 : out.size() - 1;
            }
            so = (out[out_index] >> out_bit) & 1;
        }
    }

    void begin(std::vector<uint8_t> bytes) {
        out = std::move(bytes);
        out_index = 0;
        out_bit = 7;
        sending = true;
        so = (out[0] >> 7) & 1;
        skip_first = true;
    }
};

// The card: what its two functions share.
struct Card : NvmCardFaults {
    Card(Clock &c, std::shared_ptr<Nvm> image) : clock(c), nvm(std::move(image)), eeprom(c, nvm, log) {}

    Clock &clock;
    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    SpiEeprom eeprom;
    SpiFlash flash;

    bool dead_device = false;

    uint32_t swsm = 0;
    uint32_t sw_sync = 0;  // software bits
    int owner = -1;        // function holding the EEPROM pins
    int flash_owner = -1;  // function holding the flash pins
};

std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

class M402Model : public RegisterModel {
public:
    M402Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), port_(function.function & 1) {}

    Card &card() { return *card_; }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) {
            bar_index_ = memory->index;
            bar_size_ = memory->size;
            build(bar(memory->index));
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (card_->dead_device) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        if (index == bar_index_ && offset >= FLASH_WINDOW && bar_size_ > FLASH_WINDOW)
            return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;  // the erased flash through the window
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (card_->dead_device) return;
        if (index == bar_index_ && offset >= FLASH_WINDOW) return;
        RegisterModel::bar_write(index, offset, size, value);
    }

private:
    void build(RegisterFile &regs) {
        Card &c = *card_;
        unsigned size_field = 0;
        while ((64u << size_field) < c.eeprom.words()) ++size_field;
        const uint32_t eec_reset = EEC_CS | EEC_FWE_DIS | EEC_PRES | EEC_AUTO_RD |
                                   (c.eeprom.address_bits() == 16 ? EEC_ADDR16 : 0) | size_field << 11;

        regs.add({.offset = CTRL, .name = "CTRL", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((after & (CTRL_RST | CTRL_LNK_RST)) == 0) return;
                      card_->log.push_back((after & CTRL_RST) ? "reset device" : "reset link");
                      file.poke(CTRL, after & ~(CTRL_RST | CTRL_LNK_RST));
                      if (after & CTRL_RST) load_from_nvm(file);
                  }});
        regs.add({.offset = STATUS, .name = "STATUS", .reset = port_ << 2,
                  .on_read = [](RegisterFile &file, uint32_t value) {
                      return (file.peek(CTRL) & CTRL_GIO_DIS) ? value & ~STATUS_GIO : value | STATUS_GIO;
                  }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF});
        regs.add({.offset = ESDP, .name = "ESDP", .writable = 0xFFFFFFFF});
        regs.add({.offset = RXCTRL, .name = "RXCTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = HLREG0, .name = "HLREG0", .writable = 0xFFFFFFFF});
        regs.add({.offset = MSCA, .name = "MSCA", .writable = 0xFFFFFFFF,
                  .on_write = [](RegisterFile &file, uint32_t, uint32_t after) {
                      file.poke(MSCA, after & ~MSCA_BUSY);  // no PHY: every command ends at once
                  }});
        regs.add({.offset = MSRWD, .name = "MSRWD", .writable = 0xFFFF,
                  .on_read = [](RegisterFile &, uint32_t value) { return 0xFFFF0000u | (value & 0xFFFF); }});
        regs.add({.offset = AUTOC, .name = "AUTOC", .reset = 0xC0008000, .writable = 0xFFFFFFFF});
        regs.add({.offset = LINKS, .name = "LINKS"});
        regs.add({.offset = AUTOC2, .name = "AUTOC2", .writable = 0xFFFFFFFF});
        regs.add({.offset = ANLP1, .name = "ANLP1", .reset = 0x10000});
        regs.add({.offset = MMNGC, .name = "MMNGC"});
        regs.add({.offset = RAL0, .name = "RAL0", .writable = 0xFFFFFFFF});
        regs.add({.offset = RAH0, .name = "RAH0", .writable = 0xFFFFFFFF});
        regs.add({.offset = MANC, .name = "MANC"});
        regs.add({.offset = PFDTXGSWC, .name = "PFDTXGSWC", .writable = 0xFFFFFFFF});
        regs.add({.offset = SECRXCTRL, .name = "SECRXCTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = SECRXSTAT, .name = "SECRXSTAT", .reset = 0x1});
        regs.add({.offset = EEC, .name = "EEC", .reset = eec_reset, .writable = EEC_PINS | EEC_FWE | EEC_REQ,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eec_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) { eec_write(file, before, after); }});
        regs.add({.offset = EERD, .name = "EERD", .writable = 0xFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eerd_read(value); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { eerd_write(after); }});
        regs.add({.offset = FLA, .name = "FLA", .writable = FLA_PINS | FLA_REQ | FLA_ERASE,
                  .on_read = [this](RegisterFile &, uint32_t value) { return fla_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) { fla_write(file, before, after); }});
        regs.add({.offset = FLOP, .name = "FLOP", .writable = 0xFFFF});
        regs.add({.offset = SWSM, .name = "SWSM", .writable = SWSM_SMBI | SWSM_SWESMBI,
                  .on_read = [this](RegisterFile &, uint32_t) { return swsm_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->swsm = after & 0x3; }});
        regs.add({.offset = FWSM, .name = "FWSM"});
        regs.add({.offset = FACTPS, .name = "FACTPS"});
        regs.add({.offset = SW_FW_SYNC, .name = "SW_FW_SYNC", .writable = SYNC_SOFTWARE,
                  .on_read = [this](RegisterFile &, uint32_t) { return sync_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { sync_write(after); }});
        regs.add({.offset = GCR_EXT, .name = "GCR_EXT", .writable = 0xFFFFFFFF});
        regs.add({.offset = FLASH_BAR_CTRL, .name = "FLASH_BAR_CTRL", .reset = 0x2100});
        regs.add({.offset = CORECTL, .name = "CORECTL", .writable = 0x1FFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      const uint8_t reg = static_cast<uint8_t>(after >> 8);
                      if (after & CORECTL_READ) file.poke(CORECTL, (after & ~0xFFu) | analog_[reg]);
                      else analog_[reg] = static_cast<uint8_t>(after);
                  }});
        load_from_nvm(regs);
    }

    // The port's MAC address: words 1-3 of the LAN section that word 0x09 (port 0) or 0x0A (port 1) points to.
    void load_from_nvm(RegisterFile &file) {
        Card &c = *card_;
        const size_t words = c.eeprom.words();
        if (0x0A >= words) return;
        const uint16_t pointer = c.nvm->read(0x09 + port_);
        if (pointer == 0 || pointer == 0xFFFF || pointer + 3u >= words) return;
        const uint16_t w0 = c.nvm->read(pointer + 1u), w1 = c.nvm->read(pointer + 2u), w2 = c.nvm->read(pointer + 3u);
        file.poke(RAL0, static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16);
        file.poke(RAH0, w2 | 0x80000000u);
    }

    uint32_t eec_read(uint32_t value) {
        Card &c = *card_;
        return EepromAccess::read(value, static_cast<int>(port_), c.owner, c.eeprom);
    }

    void eec_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        const int me = static_cast<int>(port_);
        bool refused = false;
        after = EepromAccess::write(before, after, me, c.owner, c.firmware_holds_nvm || c.no_grant,
                                    (c.sw_sync & SYNC_NVM) != 0, c.eeprom, c.log, &refused);
        file.poke(EEC, after);
    }

    void eerd_write(uint32_t after) { eerd_.write(after, card_->clock.now_ns(), card_->eeprom, card_->log); }

    uint32_t eerd_read(uint32_t value) {
        Card &c = *card_;
        return eerd_.read(value, c.clock.now_ns(), c.eeprom, c.eerd_never_done, c.bad_word);
    }

    uint32_t fla_read(uint32_t value) {
        Card &c = *card_;
        value &= ~(FLA_GNT | FLA_SO | 0x40000000u);
        if (c.flash_owner == static_cast<int>(port_)) {
            value |= FLA_GNT;
            if (c.flash.so) value |= FLA_SO;
        }
        return value;
    }

    void fla_write(RegisterFile &file, uint32_t before, uint32_t after) {
        Card &c = *card_;
        const int me = static_cast<int>(port_);
        if ((after & FLA_REQ) && c.flash_owner < 0) {
            c.flash_owner = me;
            c.flash.pins((after & FLA_CS) == 0, (after & FLA_SCK) != 0, (after & FLA_SI) != 0);
        } else if ((after & FLA_REQ) == 0 && c.flash_owner == me) {
            c.flash.pins(false, false, false);
            c.flash_owner = -1;
        }
        if (((before ^ after) & FLA_PINS) != 0 && c.flash_owner == me)
            c.flash.pins((after & FLA_CS) == 0, (after & FLA_SCK) != 0, (after & FLA_SI) != 0);
        // A register-driven erase of the erased part ends at once.
        file.poke(FLA, after & ~FLA_ERASE);
    }

    uint32_t swsm_read() {
        Card &c = *card_;
        if (c.semaphore_stuck) return c.swsm | SWSM_SMBI;
        const uint32_t value = c.swsm;
        c.swsm |= SWSM_SMBI;  // reading takes the semaphore bit when it is free
        return value;
    }

    uint32_t sync_read() {
        Card &c = *card_;
        return c.sw_sync | (c.firmware_holds_nvm ? SYNC_FIRMWARE_NVM : 0);
    }

    void sync_write(uint32_t after) {
        Card &c = *card_;
        if ((c.swsm & SWSM_SWESMBI) == 0) c.log.push_back("violation SW_FW_SYNC written without the software semaphore");
        if ((after & SYNC_SOFTWARE) != c.sw_sync) c.log.push_back("sync " + spi_hex(after & SYNC_SOFTWARE));
        c.sw_sync = after & SYNC_SOFTWARE;
    }

    std::shared_ptr<Card> card_;
    uint32_t port_;
    unsigned bar_index_ = 0;
    uint64_t bar_size_ = 0;
    EerdRegister eerd_;
    uint8_t analog_[256] = {};
};

M402Model &model_at(const std::string &location) {
    auto *model = dynamic_cast<M402Model *>(pci_device(location));
    if (model == nullptr) throw std::out_of_range(location + " is not an m402 function");
    return *model;
}

}  // namespace

std::vector<std::string> m402_log(const std::string &location) { return model_at(location).card().log; }
void m402_clear_log(const std::string &location) { model_at(location).card().log.clear(); }

std::vector<std::string> m402_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    bool enabled = false;
    for (const std::string &line : m402_log(location)) {
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
        if (line == "spi wren") enabled = true;
        if (line.rfind("spi write ", 0) == 0) {
            if (!enabled) problems.push_back("no write enable before: " + line);
            enabled = false;
        }
    }
    return problems;
}

ModelDefinition m402_model() {
    ModelDefinition definition;
    definition.name = "m402";
    definition.needs_nvm = true;
    definition.faults = nvm_card_fault_switches(0x3FFF);
    definition.faults.push_back({"dead_device", FaultSwitch::Kind::Bool});
    definition.create = [](Platform &platform, const FunctionConfig &function,
                     std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        require_card_nvm(function, nvm, "m402");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform.clock, nvm);
            slot = card;
        }
        card->gather(function, card->eeprom);
        card->dead_device |= fault_bool(function, "dead_device");
        return std::make_unique<M402Model>(platform.clock, function, card);
    };
    return definition;
}

}  // namespace sim
