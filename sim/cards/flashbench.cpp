/*
 * Puts one serial or parallel flash part behind several access paths of a single PCI function,
 * next to two PHYs reached over I2C and MDIO. Accesses to the memory BAR split in two: offsets
 * inside the flash window go byte by byte to the part, and the rest go to a register file whose
 * write hooks drive pins, sequencer and buses at once. The blocks share one log, which the free
 * functions at the end return or search for problems. Those functions find the model by its
 * location, so a test can look at state that the driver reaches only through registers.
 */
#include "flashbench.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "clock.h"
#include "clause45_phy.h"
#include "device.h"
#include "eeprom_phy.h"
#include "i2c.h"
#include "nvr_flash.h"
#include "parallel_flash.h"
#include "flsw.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {

using B = FlashBench;

// Member functions and data down to bus_ and grants_ are public because the free functions after
// the class read them directly. The register file exists only once attach_bars has run.
class FlashBenchModel : public RegisterModel {
public:
    // The initializers hand log_ and *flash_ to later members, so they rely on the declaration
    // order of the fields, not on the order written here. flash_ must not be null, since flsw_ is
    // built on the dereferenced part.
    FlashBenchModel(Clock &clock, const FunctionConfig &function)
        : RegisterModel(clock, function), parallel_(make_parallel(clock, function, log_)),
          flash_(make_serial(clock, function, log_)), flsw_(*flash_, log_),
          phy_(clock, 0x10000, log_), nvr_phy_(clock, Clause45Phy::Config{.id = 0x7E570A01, .firmware_20 = 0x0302}),
          nvr_part_(clock, nvr_chip(function), "", log_), nvr_(nvr_phy_, nvr_part_, log_) {
        nvr_.gather(function);
        flash_->gather(function);
        if (parallel_) parallel_->gather(function);
        flsw_.gather(function);
        phy_.gather(function);
        // The bus takes the 7-bit address: 0x10 >> 1 = 0x08. i2c_command shifts the address from
        // the command register the same way, so the two must change together.
        bus_.attach(B::PHY_I2C_ADDRESS >> 1, &phy_);
        firmware_holds_ = fault_bool(function, "firmware_takes_flash");
    }

    // The part behind the NVR interface: the machine file's `flash.nvr_chip`, by default the page-addressed one.
    static const FlashChip &nvr_chip(const FunctionConfig &function) {
        // An empty name selects the default, while a name that the table does not know throws and
        // so stops the construction of the device.
        const FlashChip *chip = find_flash_chip(function.flash.nvr_chip.empty() ? "paged512k" : function.flash.nvr_chip);
        if (chip == nullptr) throw std::runtime_error("unknown NVR flash part \"" + function.flash.nvr_chip + "\"");
        return *chip;
    }

    // A parallel part named by the machine file takes the window; the serial lines then reach a default part.
    static std::unique_ptr<ParallelFlash> make_parallel(Clock &clock, const FunctionConfig &function,
                                                        std::vector<std::string> &log) {
        const ParallelChip *chip = find_parallel_chip(function.flash.chip);
        // Null means that the machine file names no parallel part. The rest of the class tests
        // parallel_ for null to choose between the two parts.
        return chip == nullptr ? nullptr : std::make_unique<ParallelFlash>(clock, *chip, function.flash.image, log);
    }
    static std::unique_ptr<SpiFlash> make_serial(Clock &clock, const FunctionConfig &function,
                                                 std::vector<std::string> &log) {
        // The same lookup as in make_parallel, so both agree on which part the configured chip
        // name means. With a parallel part the configured image belongs to that part, and the
        // serial one is the first entry of flash_chips().
        if (find_parallel_chip(function.flash.chip) == nullptr) return make_function_flash(clock, function, log);
        return std::make_unique<SpiFlash>(clock, flash_chips().front(), "", log);
    }

    // Must stay ahead of the blocks below: they are built with a reference to it, and members are
    // constructed in declaration order and destroyed in reverse.
    std::vector<std::string> log_;
    std::unique_ptr<ParallelFlash> parallel_;
    std::unique_ptr<SpiFlash> flash_;
    FlswSequencer flsw_;
    EepromPhy phy_;
    Clause45Phy nvr_phy_;  // with its firmware flash behind the NVR interface
    SpiFlash nvr_part_;
    NvrFlash nvr_;
    I2cBus bus_;
    // Counts changes from free to held, not writes of 1. Clearing the log leaves it as it is.
    uint64_t grants_ = 0;

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        // Without a memory BAR no registers are built and bar_size_ stays 0, which makes in_window
        // false for every access.
        if (const BarInfo *memory = first_memory_bar()) {
            bar_index_ = memory->index;
            bar_size_ = memory->size;
            build(bar(memory->index));
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (in_window(index, offset)) {
            uint32_t value = 0;
            if (parallel_) {
                // Bytes are joined lowest address first: 11 22 33 44 in the flash reads as
                // 0x44332211 with size 4. BAR offset 0x10010 is flash address 0x10.
                for (unsigned i = 0; i < size; ++i)
                    value |= static_cast<uint32_t>(parallel_->read(static_cast<uint32_t>(offset - B::WINDOW + i)))
                             << (8 * i);
                return value;
            }
            for (unsigned i = 0; i < size; ++i)
                value |= static_cast<uint32_t>(flash_->read(static_cast<uint32_t>(offset - B::WINDOW + i))) << (8 * i);
            return value;
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (in_window(index, offset)) {
            const uint32_t address = static_cast<uint32_t>(offset - B::WINDOW);
            // The enable is looked up on every window write, so clearing FLWE takes effect at
            // once. A refused write leaves a log line and does not reach the part; window reads do
            // not need the bit.
            if ((bar(bar_index_).peek(B::WINDOW_ENABLE) & 1) == 0) {
                log_.push_back("window write " + flash_hex(address, 6) + " ignored: writes disabled");
                return;
            }
            // Holds one access, so size must not exceed 4. The split mirrors bar_read: the low
            // byte of value goes to the lowest address.
            uint8_t bytes[4];
            for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
            if (parallel_) {
                // Each byte is its own bus write, because a parallel part takes its commands
                // through the same window as its data. The serial part below gets the whole access
                // as one program call instead.
                for (unsigned i = 0; i < size; ++i) parallel_->write(address + i, bytes[i]);
                return;
            }
            flash_->program(address, bytes, size, false, "window");
            return;
        }
        RegisterModel::bar_write(index, offset, size, value);
    }

private:
    // Also demands a BAR of at least 0x20000 bytes, the end of the window. With a smaller BAR the
    // offsets stay with the register file.
    bool in_window(unsigned index, uint64_t offset) const {
        return index == bar_index_ && offset >= B::WINDOW && offset < B::WINDOW + B::WINDOW_BYTES &&
               bar_size_ >= B::WINDOW + B::WINDOW_BYTES;
    }

    // Passes the levels of all three lines to the part after a write to either register, so it
    // sees a clock edge together with the data bit last stored in FLDATA. Chip select is active
    // low: a cleared CS bit means selected.
    void lines(RegisterFile &file) {
        const uint32_t clock = file.peek(B::CLOCK), data = file.peek(B::DATA);
        flash_->pins((clock & B::CS) == 0, (clock & B::SCK) != 0, (data & B::SI) != 0);
    }

    void build(RegisterFile &regs) {
        regs.add({.offset = B::ID, .name = "ID", .reset = B::ID_VALUE});
        // CS is set at reset, so the serial part starts deselected and software begins a command
        // by clearing the bit.
        regs.add({.offset = B::CLOCK, .name = "FLCLK", .reset = B::CS, .writable = B::SCK | B::CS,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t) { lines(file); }});
        // Bit 3 comes from the part's output line at the moment of the read. The stored value
        // supplies the other bits, so SI reads back as written.
        regs.add({.offset = B::DATA, .name = "FLDATA", .writable = B::SI,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      return (value & ~B::SO) | (flash_->data_out() ? B::SO : 0u);
                  },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t) { lines(file); }});
        regs.add({.offset = B::WINDOW_ENABLE, .name = "FLWE", .writable = 1});
        // The hooks replace the stored value on reads, so software sees the sequencer's present
        // state and not what it last wrote.
        regs.add({.offset = B::FLSW_CTL, .name = "FLSWCTL", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return flsw_.read_control(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { flsw_.write_control(after); }});
        regs.add({.offset = B::FLSW_DATA, .name = "FLSWDATA", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return flsw_.read_data(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { flsw_.write_data(after); }});
        regs.add({.offset = B::FLSW_CNT, .name = "FLSWCNT", .writable = 0xFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { flsw_.write_count(after); }});
        // I2C: a write of the device address (8-bit form, bits 7:0), bit 8 read, the register in bits 30:16 runs
        // the combined transfer at once; bit 31 reads 1 when the device did not answer.
        regs.add({.offset = B::I2C_COMMAND, .name = "I2CCMD", .writable = 0x7FFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { i2c_command(file, after); }});
        regs.add({.offset = B::I2C_DATA, .name = "I2CDATA", .writable = 0xFFFF});
        // MDIO: register in bits 15:0, PHY address in bits 20:16, bit 21 write (the data from MDIODATA), the
        // device (MMD) of a clause-45 PHY in bits 26:22.
        regs.add({.offset = B::MDIO_COMMAND, .name = "MDIOCMD", .writable = 0x7FFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { mdio_command(file, after); }});
        regs.add({.offset = B::MDIO_DATA, .name = "MDIODATA", .writable = 0xFFFF});
        // Bit 0: software asks for the flash (reads 1 while it holds it); the firmware may hold it instead.
        regs.add({.offset = B::SEMAPHORE, .name = "FLSEM", .writable = 1,
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      // Only a change of the bit counts: writing 1 while holding the semaphore
                      // adds no grant and no log line.
                      if ((after & 1) != 0 && (before & 1) == 0) {
                          if (firmware_holds_) {
                              log_.push_back("semaphore refused: the firmware holds the flash");
                              // Puts the bit back to 0, so software reads back that it was
                              // refused, and its next request is again a change from 0 to 1.
                              file.poke(B::SEMAPHORE, 0);
                              return;
                          }
                          ++grants_;
                          log_.push_back("semaphore taken");
                      } else if ((after & 1) == 0 && (before & 1) != 0) {
                          log_.push_back("semaphore given back");
                      }
                  }});
    }

    void i2c_command(RegisterFile &file, uint32_t command) {
        command &= ~B::COMMAND_FAILED;  // the last command's outcome, not part of this one
        // For example 0x01230110 reads register 0x0123 at 7-bit address 0x08: the low byte 0x10 is
        // shifted right once, and bit 8 selects the read.
        const uint8_t address = static_cast<uint8_t>(command) >> 1;
        const uint16_t reg = static_cast<uint16_t>(command >> 16);
        const uint8_t pointer[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
        bool ok = false;
        if (command & B::I2C_READ) {
            // A read first writes the two pointer bytes, high byte first, and then fetches two
            // data bytes. If the pointer write is not answered the read is skipped, and on either
            // failure I2CDATA keeps its old value.
            ok = bus_.write(address, pointer);
            std::optional<std::vector<uint8_t>> data = ok ? bus_.read(address, 2) : std::nullopt;
            ok = data.has_value();
            if (ok) file.poke(B::I2C_DATA, static_cast<uint32_t>((*data)[0] << 8 | (*data)[1]));
        } else {
            const uint32_t value = file.peek(B::I2C_DATA);
            // A write sends pointer and data in one transfer, high bytes first: register 0x0123
            // with data 0xABCD goes out as 01 23 AB CD.
            const uint8_t bytes[4] = {pointer[0], pointer[1], static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
            ok = bus_.write(address, bytes);
        }
        file.poke(B::I2C_COMMAND, (command & 0x7FFFFFFF) | (ok ? 0 : B::COMMAND_FAILED));
    }

    void mdio_command(RegisterFile &file, uint32_t command) {
        // Bit 31 lies outside the writable mask, so a failure left by an earlier command would
        // otherwise be stored again below and make a good command look failed.
        command &= ~B::COMMAND_FAILED;
        const uint32_t address = command >> 16 & 0x1F;
        const uint16_t reg = static_cast<uint16_t>(command);
        // For example 0x410002 reads register 2 of device 1 in the PHY at address 1: 0x41 & 0x1F =
        // 1, and 0x410002 >> 22 = 1. The device number is used only for the NVR PHY; the other one
        // ignores it.
        const unsigned mmd = command >> 22 & 0x1F;
        const bool present = address == B::PHY_MDIO_ADDRESS || address == B::NVR_PHY_MDIO_ADDRESS;
        const bool nvr = address == B::NVR_PHY_MDIO_ADDRESS;
        if (command & B::MDIO_WRITE) {
            const uint16_t data = static_cast<uint16_t>(file.peek(B::MDIO_DATA));
            if (nvr) {
                nvr_phy_.write(mmd, reg, data);
            } else if (present) {
                phy_.write_register(reg, data);
            }
        } else {
            // An address with no PHY reads as 0xFFFF, as an undriven MDIO bus does. A write to
            // such an address is dropped, and both set bit 31.
            file.poke(B::MDIO_DATA, nvr ? nvr_phy_.read(mmd, reg) : present ? phy_.read_register(reg) : 0xFFFF);
        }
        file.poke(B::MDIO_COMMAND, command | (present ? 0 : B::COMMAND_FAILED));
    }

    bool firmware_holds_ = false;
    // Index and size of the first memory BAR, set by attach_bars. Size 0 keeps the window closed.
    unsigned bar_index_ = 0;
    uint64_t bar_size_ = 0;
};

FlashBenchModel &bench_at(const std::string &location) { return device_as<FlashBenchModel>(location, "a flashbench"); }

}  // namespace

// Returns a copy, so a caller's list stays unchanged when the log grows or is cleared.
std::vector<std::string> flashbench_log(const std::string &location) { return bench_at(location).log_; }
void flashbench_clear_log(const std::string &location) { bench_at(location).log_.clear(); }
std::vector<std::string> flashbench_log_problems(const std::string &location) {
    return flash_log_problems(bench_at(location).log_);
}
std::vector<uint8_t> flashbench_content(const std::string &location) {
    FlashBenchModel &bench = bench_at(location);
    // The parallel part is copied through peek and not through the read that serves the window.
    if (bench.parallel_) {
        std::vector<uint8_t> bytes(bench.parallel_->size());
        for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = bench.parallel_->peek(i);
        return bytes;
    }
    std::vector<uint8_t> bytes(bench.flash_->size());
    for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = bench.flash_->read(i);
    return bytes;
}
// Counts on the serial part even when a parallel part has taken the window.
uint64_t flashbench_status_reads(const std::string &location) { return bench_at(location).flash_->status_reads(); }
uint64_t flashbench_parallel_writes(const std::string &location) {
    FlashBenchModel &bench = bench_at(location);
    return bench.parallel_ ? bench.parallel_->bus_writes() : 0;
}
uint64_t flashbench_semaphore_grants(const std::string &location) { return bench_at(location).grants_; }
uint64_t flashbench_flsw_commands(const std::string &location) { return bench_at(location).flsw_.commands(); }
// Refers to a member of the model, so it is valid only as long as the device exists.
EepromPhy &flashbench_phy(const std::string &location) { return bench_at(location).phy_; }
std::vector<uint8_t> flashbench_phy_flash(const std::string &location) {
    FlashBenchModel &bench = bench_at(location);
    std::vector<uint8_t> bytes(bench.nvr_part_.size());
    for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = bench.nvr_part_.read(i);
    return bytes;
}

ModelDefinition flashbench_model() {
    ModelDefinition definition;
    definition.name = "flashbench";
    definition.faults = flash_fault_switches();
    for (const FaultSwitch &flsw : flsw_fault_switches()) definition.faults.push_back(flsw);
    // The constructor looks this key up by the same string, so both places must change together.
    definition.faults.push_back({"firmware_takes_flash", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &parallel : parallel_fault_switches()) definition.faults.push_back(parallel);
    for (const FaultSwitch &phy : eeprom_phy_fault_switches()) definition.faults.push_back(phy);
    for (const FaultSwitch &nvr : nvr_fault_switches()) definition.faults.push_back(nvr);
    // The Nvm argument is left unnamed and unused: the model gets its parts from the function's
    // flash settings.
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        return std::make_unique<FlashBenchModel>(platform.clock, function);
    };
    return definition;
}

}  // namespace sim
