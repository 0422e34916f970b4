#include "chipsetlan.h"

#include <memory>
#include <string>

#include "chipset_flash.h"
#include "circuit_breaker.h"
#include "clock.h"
#include "device.h"
#include "interconnect.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {

enum : uint32_t { CTRL = 0x0000, STATUS = 0x0008, STRAP = 0x000C, EECD = 0x0010, CTRL_EXT = 0x0018, DVNL = 0x0034,
                  EXTCNF_CTRL = 0x0F00, FWSM = 0x5B54 };
constexpr uint32_t CTRL_RST = 0x04000000, CTRL_PHY_RST = 0x80000000;
constexpr uint32_t EECD_SIGNATURE = 0x300, EECD_BANK = 0x400000;
constexpr uint32_t CTRL_EXT_EE_RST = 0x2000;
constexpr uint32_t RAL0 = 0x5400, RAH0 = 0x5404, RAH_VALID = 0x80000000;
constexpr uint32_t SWFLAG = 0x20;
constexpr uint32_t YTC_WINDOW = 0xE000, WINDOW_BYTES = 0x100;
// Registers the library sets up and reads back, stored only: among them the K1 beacon (0x0024), OBFF and LTR
// (0x00F0-0x00F8), the packet buffer (0x1000), packet-buffer ECC (0x100C), the transmit arbiter (0x3840), a
// tuning register (0x5BBC) and the receive filter debug register (0x5F04).
constexpr uint32_t STORED[] = {0x0014, 0x0020, 0x0024, 0x0028, 0x003C, 0x00C0, 0x00D0, 0x00D8, 0x00F0, 0x00F4,
                               0x00F8, 0x0100, 0x0400, 0x0E00, 0x0F08, 0x0F10, 0x1000, 0x100C, 0x3840, 0x5B00,
                               0x5BBC, 0x5F04};
constexpr uint32_t RX_ADDRESS_CRC = 0x5F50, RX_ADDRESSES = 16;
constexpr unsigned PLATFORM_LATENCY_DWORD = 0xA8 / 4;

constexpr const char *GENERATIONS[] = {"ukb8", "ukb9", "ukb10", "wdf", "wdf2", "wdf_gdk", "wdf_ytc"};

class ChipsetLanModel : public RegisterModel {
public:
    ChipsetLanModel(Clock &clock, const FunctionConfig &function, unsigned generation)
        : RegisterModel(clock, function), generation_(generation) {
        flash_ = make_function_flash(clock, function, log_);
        flash_->gather(function);
        ChipsetFlash::Config config{.region_base = function.region_base, .region_limit = function.region_limit,
                                    .erase_block = function.erase_block, .dword_only = ytc(),
                                    .descriptor_valid = !fault_bool(function, "descriptor_invalid")};
        ChipsetFlash::Faults faults{.cycle_error = fault_int(function, "cycle_error", 0),
                                    .stuck_from = fault_bool(function, "cycle_stuck") ? 1 : fault_int(function, "cycle_stuck_from", 0)};
        controller_ = std::make_unique<ChipsetFlash>(clock, *flash_, config, faults, log_);
        firmware_holds_swflag_ = fault_bool(function, "firmware_holds_swflag");
        platform_latency_ = function.platform_snoop_latency | static_cast<uint32_t>(function.platform_no_snoop_latency) << 16;
        fwsm_ = function.firmware.fwsm;
        bank_size_field_ = function.bank_size_field;
        region_base_ = function.region_base;
        region_limit_ = function.region_limit;
    }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory == nullptr) return;
        register_bar_ = static_cast<int>(memory->index);
        build(bar(memory->index));
        for (const BarInfo &info : bars) {
            if (!ytc() && info.type != BarType::Io && info.index != memory->index) {
                flash_bar_ = static_cast<int>(info.index);
                break;
            }
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (uint32_t at = 0; window(index, offset, at)) return controller_->read(at, size);
        return RegisterModel::bar_read(index, offset, size);
    }
    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (uint32_t at = 0; window(index, offset, at)) return controller_->write(at, size, value);
        RegisterModel::bar_write(index, offset, size, value);
    }

    std::vector<std::string> &log() { return log_; }
    const InterconnectRegisters &interconnect() const { return interconnect_; }

    // The platform latency words lie where a PCI Express capability would: a function without one answers them.
    std::vector<unsigned> config_dwords() const override {
        return function().pcie ? std::vector<unsigned>{} : std::vector<unsigned>{PLATFORM_LATENCY_DWORD};
    }
    uint32_t config_dword_read(unsigned) override { return platform_latency_; }
    void config_dword_write(unsigned, uint32_t) override { log_.push_back("violation platform latency written"); }

private:
    bool ytc() const { return generation_ == 6; }
    bool eecd_banks() const { return generation_ <= 1; }

    bool window(unsigned index, uint64_t offset, uint32_t &at) const {
        if (static_cast<int>(index) == flash_bar_ && offset < WINDOW_BYTES) {
            at = static_cast<uint32_t>(offset);
            return true;
        }
        if (ytc() && static_cast<int>(index) == register_bar_ && offset >= YTC_WINDOW && offset < YTC_WINDOW + WINDOW_BYTES) {
            at = static_cast<uint32_t>(offset - YTC_WINDOW);
            return true;
        }
        return false;
    }

    // The gigabit region's first byte and the bytes of one bank: on wdf_ytc from the start of the flash with
    // the bank size of 0x000C, elsewhere the region register's two halves.
    uint32_t region_start() const { return ytc() ? 0 : region_base_ * 4096u; }
    uint32_t bank_bytes() const {
        if (ytc()) return (bank_size_field_ + 1) * 2048u;
        return region_limit_ >= region_base_ ? (region_limit_ - region_base_ + 1) * 4096u / 2 : 0;
    }

    // The bank whose signature (word 0x13 bits 15:14) reads 10b, or -1.
    int valid_bank() const {
        for (int bank = 0; bank < 2; ++bank) {
            const uint8_t signature = flash_->read(region_start() + static_cast<uint32_t>(bank) * bank_bytes() + 0x27);
            if ((signature & 0xC0) == 0x80) return bank;
        }
        return -1;
    }

    // Receive address 0 as the hardware loads it from words 0-2 of the valid bank, at power-on, at a device
    // reset and at an NVM reload (CTRL_EXT bit 13). Without a valid bank the entry keeps what it held.
    void load_station_address(RegisterFile &file) {
        const int bank = valid_bank();
        if (bank < 0) return;
        const uint32_t at = region_start() + static_cast<uint32_t>(bank) * bank_bytes();
        uint32_t bytes[6] = {};
        for (uint32_t i = 0; i < 6; ++i) bytes[i] = flash_->read(at + i);
        file.poke(RAL0, bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
        file.poke(RAH0, bytes[4] | bytes[5] << 8 | RAH_VALID);
        log_.push_back("station address loaded from bank " + std::to_string(bank));
    }

    void build(RegisterFile &regs) {
        regs.add({.offset = CTRL, .name = "CTRL", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if (after & CTRL_RST) {
                          log_.push_back("reset");
                          file.poke(CTRL, after & ~(CTRL_RST | CTRL_PHY_RST));
                          load_station_address(file);
                      }
                  }});
        regs.add({.offset = STATUS, .name = "STATUS", .reset = 0x00080083});
        regs.add({.offset = STRAP, .name = "STRAP", .reset = ytc() ? bank_size_field_ << 1 : 0});
        // EECD: on ukb8 and ukb9 bits 9:8 say the NVM signature is valid and bit 22 names the bank.
        // On wdf_gdk and wdf_ytc the same offset is an NVM control register whose bits 8 and 9 are stored.
        regs.add({.offset = EECD, .name = "EECD", .writable = eecd_banks() ? 0x30u : 0x330u,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      if (!eecd_banks()) return value;
                      value &= ~(EECD_SIGNATURE | EECD_BANK);
                      const int bank = valid_bank();
                      if (bank < 0) return value;
                      return value | EECD_SIGNATURE | (bank == 1 ? EECD_BANK : 0);
                  }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if (!(after & CTRL_EXT_EE_RST)) return;
                      file.poke(CTRL_EXT, after & ~CTRL_EXT_EE_RST);
                      load_station_address(file);
                  }});
        // The software flag: a write of bit 5 takes it unless the firmware holds it (it then reads set whatever
        // was written).
        regs.add({.offset = EXTCNF_CTRL, .name = "EXTCNF_CTRL", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      return firmware_holds_swflag_ ? value | SWFLAG : value;
                  },
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      if (firmware_holds_swflag_) log_.push_back("violation EXTCNF_CTRL written while the firmware holds the software flag");
                      if ((before ^ after) & SWFLAG) log_.push_back(after & SWFLAG ? "swflag taken" : "swflag released");
                  }});
        // The interconnect's register file: software reaches it only while it holds the software flag.
        regs.add({.offset = DVNL, .name = "DVNL_CTRL_STATUS", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return interconnect_.read(clock().now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      const bool held = !firmware_holds_swflag_ && (file.peek(EXTCNF_CTRL) & SWFLAG) != 0;
                      interconnect_.write(after, clock().now_ns(), held, log_);
                  }});
        regs.add({.offset = FWSM, .name = "FWSM", .reset = fwsm_});
        for (uint32_t offset : STORED) regs.add({.offset = offset, .name = "stored", .writable = 0xFFFFFFFF});
        // Receive addresses: stored; entry 0 loaded from the NVM. Their CRCs for the jumbo mode: stored.
        for (uint32_t i = 0; i < RX_ADDRESSES; ++i) {
            regs.add({.offset = 0x5400 + 8 * i, .name = "RAL", .writable = 0xFFFFFFFF});
            regs.add({.offset = 0x5404 + 8 * i, .name = "RAH", .writable = 0x800FFFFF});
            regs.add({.offset = RX_ADDRESS_CRC + 4 * i, .name = "RAICC", .writable = 0xFFFFFFFF});
        }
        load_station_address(regs);
        circuit_breaker_.install(regs);  // behind the indirect access 0x5B60-0x5B6C
    }

    unsigned generation_;
    std::vector<std::string> log_;
    std::unique_ptr<SpiFlash> flash_;
    std::unique_ptr<ChipsetFlash> controller_;
    bool firmware_holds_swflag_ = false;
    uint32_t platform_latency_ = 0;
    InterconnectRegisters interconnect_{0};
    uint32_t fwsm_ = 0, bank_size_field_ = 1, region_base_ = 0, region_limit_ = 1;
    int register_bar_ = -1, flash_bar_ = -1;
    CircuitBreaker circuit_breaker_{CircuitBreaker::Kind::Chipset, true, CircuitBreaker::faults_of(function()), log_};
};

// The bridge function: configuration dword 60 holds the SPI base (its first memory BAR, bit 0 the enable), whose
// window answers the VSCC registers; the rest of the window reads 0 and drops writes.
class ChipsetBridgeModel : public RegisterModel {
public:
    static constexpr unsigned SPI_BASE_DWORD = 60;
    static constexpr uint64_t SPI_WINDOW = 0x4000;

    ChipsetBridgeModel(Clock &clock, const FunctionConfig &function)
        : RegisterModel(clock, function), no_spi_base_(fault_bool(function, "no_spi_base")) {}

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory == nullptr) return;
        spi_base_ = static_cast<uint32_t>(memory->address);
        RegisterFile &regs = bar(memory->index);
        regs.add({.offset = 0x30E0, .name = "VSCC", .reset = function().vscc});
        regs.add({.offset = 0x38C4, .name = "LVSCC", .reset = function().lvscc});
        regs.add({.offset = 0x38C8, .name = "UVSCC", .reset = function().uvscc});
    }

    std::vector<unsigned> config_dwords() const override { return {SPI_BASE_DWORD}; }
    uint32_t config_dword_read(unsigned dword) override {
        if (dword != SPI_BASE_DWORD || no_spi_base_) return 0;
        return spi_base_ | 1u;
    }
    void config_dword_write(unsigned, uint32_t) override { log_.push_back("violation SPI base written"); }

    std::vector<std::string> &log() { return log_; }

private:
    bool no_spi_base_ = false;
    uint32_t spi_base_ = 0;
    std::vector<std::string> log_;
};

ChipsetLanModel &model_at(const std::string &location) {
    return device_as<ChipsetLanModel>(location, "a chipsetlan");
}

}  // namespace

std::vector<std::string> chipsetlan_log(const std::string &location) { return model_at(location).log(); }
std::vector<std::string> chipsetlan_log_problems(const std::string &location) {
    return violations_in(model_at(location).log());
}
const InterconnectRegisters &chipsetlan_interconnect(const std::string &location) {
    return model_at(location).interconnect();
}

ModelDefinition chipsetlan_model() {
    ModelDefinition definition;
    definition.name = "chipsetlan";
    using Kind = FaultSwitch::Kind;
    definition.faults = {{"descriptor_invalid", Kind::Bool}, {"cycle_error", Kind::Int, 1, INT64_MAX},
                         {"cycle_stuck", Kind::Bool}, {"cycle_stuck_from", Kind::Int, 1, INT64_MAX},
                         {"firmware_holds_swflag", Kind::Bool}};
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    for (const FaultSwitch &fault : CircuitBreaker::fault_switches()) definition.faults.push_back(fault);
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        unsigned generation = 0;
        for (; generation < std::size(GENERATIONS); ++generation)
            if (function.generation == GENERATIONS[generation]) break;
        if (generation == std::size(GENERATIONS))
            throw FunctionError("generation", "unknown chipset generation \"" + function.generation +
                                                  "\" (ukb8, ukb9, ukb10, wdf, wdf2, wdf_gdk, wdf_ytc)");
        if (!function.flash.present) throw FunctionError("flash", "the chipset LAN keeps its NVM in the platform flash");
        return std::make_unique<ChipsetLanModel>(platform.clock, function, generation);
    };
    return definition;
}

std::vector<std::string> chipsetbridge_log_problems(const std::string &location) {
    return violations_in(device_as<ChipsetBridgeModel>(location, "a chipsetbridge").log());
}

ModelDefinition chipsetbridge_model() {
    ModelDefinition definition;
    definition.name = "chipsetbridge";
    definition.faults = {{"no_spi_base", FaultSwitch::Kind::Bool}};
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        bool window = false;
        for (const auto &bar : function.bars) {
            if (bar.type == BarType::Io) continue;
            window = bar.size >= ChipsetBridgeModel::SPI_WINDOW;
            break;
        }
        if (!window) throw FunctionError("bars", "the chipset bridge needs a memory BAR of 0x4000 bytes for its SPI registers");
        return std::make_unique<ChipsetBridgeModel>(platform.clock, function);
    };
    return definition;
}

}  // namespace sim
