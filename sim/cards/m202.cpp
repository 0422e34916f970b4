/*
 * Emulates one PCI function of a fast-ethernet adapter by joining separate block models behind its
 * BARs. Accesses to the system control block go to the command unit, and accesses to the other
 * registers go to the register file, whose hooks drive the EEPROM pins, the MDI register and the
 * PHY reset. The second memory BAR is served byte by byte from the parallel flash. The blocks
 * write into one shared log, which the functions at the end expose together with the PHY and the
 * units. Registers exist only after attach_bars has run, so code that can run earlier must check
 * csr_index_ first.
 */
#include "m202.h"

#include "cable_test.h"  // cable diagnostics

#include <memory>
#include <stdexcept>

#include "clock.h"
#include "command_unit.h"
#include "device.h"
#include "microwire_eeprom.h"
#include "nvm.h"
#include "parallel_flash.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"
#include "wire.h"

namespace sim {

namespace {

using R = M202;

// Covers the two alternate PHYs as well as the three further ones, so this set is wider than the
// one that selects the Alternate profile in phy_config.
bool marked(uint32_t id) {
    return id == R::ALTERNATE_PHY_A || id == R::ALTERNATE_PHY_B || id == R::MARKED_PHY_C || id == R::MARKED_PHY_D ||
           id == R::MARKED_PHY_E;
}

// An id of 0 in the configuration means the default PHY. The profile and the LED control value are
// chosen separately: MARKED_PHY_C keeps the FastEthernet profile yet starts with 0x8000, while
// ALTERNATE_PHY_A gets both the Alternate profile and 0x8000.
Clause22Phy::Config phy_config(const FunctionConfig &function) {
    const uint32_t id = function.media.phy_id != 0 ? function.media.phy_id : R::PHY_ID;
    const bool alternate = id == R::ALTERNATE_PHY_A || id == R::ALTERNATE_PHY_B;
    // A fast-ethernet PHY's reset is over before the next MDI frame.
    return Clause22Phy::Config{.id = id,
                               .reset_ns = 10'000,
                               .profile = alternate ? Clause22Phy::Profile::Alternate
                                                    : Clause22Phy::Profile::FastEthernet,
                               .led_control = static_cast<uint16_t>(marked(id) ? 0x8000 : 0)};
}

// Returns a reference to the looked-up part. The default name has to stay known to
// find_parallel_chip, because that path dereferences the result directly; a configured name that
// is not found ends in a MachineError naming the function.
const ParallelChip &flash_chip(const FunctionConfig &function) {
    if (function.flash.chip.empty()) return *find_parallel_chip("toggle64k");
    const ParallelChip *chip = find_parallel_chip(function.flash.chip);
    if (chip == nullptr) {
        throw MachineError(function.location + ": flash.chip: the m202 model takes a parallel part, not \"" +
                           function.flash.chip + "\"");
    }
    return *chip;
}

// log_ is declared ahead of the blocks because members are constructed in declaration order and
// the blocks are handed log_ in their constructors. The hooks given to mdic_ and units_ capture
// only this, so they see fiber_, phy_absent_ and wire_ as they stand when called, not as they were
// during construction.
class M202Model : public RegisterModel {
public:
    M202Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Nvm> nvm)
        : RegisterModel(clock, function), eeprom_(clock, nvm, log_), phy_(clock, phy_config(function)),
          mdic_([this](unsigned address) { return phy_at(address); }),
          flash_(clock, flash_chip(function), function.flash.image, log_),
          units_(clock, unit_hooks(function), CommandUnit::faults_of(function), log_) {
        eeprom_.gather(function);
        flash_.gather(function);
        phy_absent_ = fault_bool(function, "phy_absent");
        // The idle bit is set in every configuration, and a cipher adds to it: "des" gives 0x40 |
        // 0x08 | 0x20 = 0x68 and "3des" gives 0x78. Any other setting leaves 0x40. build() later
        // places this value in byte 1 of the general register, so it must be complete before the
        // BARs are attached.
        general_status_ = R::ENGINE_IDLE;
        if (function.security == "des") general_status_ |= R::SECURITY | R::CIPHER_DES;
        if (function.security == "3des") general_status_ |= R::SECURITY | R::CIPHER_3DES;
        mdic_.faults.stuck = fault_bool(function, "mdic_stuck");
        fiber_ = function.subsystem_vendor_id == R::FIBER_SUBSYSTEM_VENDOR &&
                 function.subsystem_id == R::FIBER_SUBSYSTEM;
        phy_.connect(function.link_partner, [this] { link_changed(); });
        attach_fast_ethernet_cable_test(phy_, function);  // cable diagnostics
        // A function without a wire keeps a null pointer here: it receives nothing, and the
        // to_wire hook drops what the units send.
        wire_ = wire_at(function.location);
        if (wire_ != nullptr) wire_->attach([this](Frame frame, bool bad_fcs) { units_.receive(std::move(frame), bad_fcs); });
    }

    std::vector<std::string> log_;
    MicrowireEeprom eeprom_;
    Clause22Phy phy_;
    MdicRegister mdic_;
    ParallelFlash flash_;
    CommandUnit units_;
    uint32_t expansion_rom_ = 0;

    // Gives the BARs their roles by type and order, not by fixed index: the first I/O BAR, the
    // first memory BAR for the registers and the second for the flash. Further BARs get no role.
    // An index of -1 means the function lacks that BAR, and it matches no access.
    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        unsigned memory = 0;
        for (const BarInfo &bar : bars) {
            if (bar.type == BarType::Io) {
                // The I/O BAR is not counted in memory, so it may come before, between or after
                // the memory BARs without shifting their roles.
                if (io_index_ < 0) io_index_ = static_cast<int>(bar.index);
            } else if (memory++ == 0) {
                csr_index_ = static_cast<int>(bar.index);
            } else if (flash_index_ < 0) {
                flash_index_ = static_cast<int>(bar.index);
                flash_bytes_ = bar.size;
            }
        }
        if (csr_index_ >= 0) build(bar(static_cast<unsigned>(csr_index_)));
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        // This test comes first because build() adds no registers for the control block; its
        // offsets belong to the command unit through either BAR.
        if (scb(index, offset)) return units_.read(static_cast<uint32_t>(offset), size);
        // The I/O BAR has no register file of its own here. Redirecting to the memory BAR's index
        // makes both windows show the same register state.
        if (static_cast<int>(index) == io_index_ && csr_index_ >= 0) {
            return RegisterModel::bar_read(static_cast<unsigned>(csr_index_), offset, size);
        }
        if (static_cast<int>(index) == flash_index_) {
            uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t at = offset + i;
                // Bytes past the end of the part read as 0xFF. The rest are assembled
                // little-endian: a two-byte read finding 0x34 and then 0x12 returns 0x1234.
                const uint8_t byte = at < flash_.size() ? flash_.read(static_cast<uint32_t>(at)) : 0xFF;
                value |= static_cast<uint32_t>(byte) << (8 * i);
            }
            return value;
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (scb(index, offset)) {
            units_.write(static_cast<uint32_t>(offset), size, value);
            return;
        }
        if (static_cast<int>(index) == io_index_ && csr_index_ >= 0) {
            RegisterModel::bar_write(static_cast<unsigned>(csr_index_), offset, size, value);
            return;
        }
        if (static_cast<int>(index) == flash_index_) {
            // flash_index_ is set only after csr_index_ has been, so the register BAR exists
            // whenever this branch is reached.
            const uint32_t control = bar(static_cast<unsigned>(csr_index_)).peek(R::FLASH_CONTROL) & 0x3;
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t at = offset + i;
                // Only the value 1 in bits 1:0 lets bytes through; the reset value 2 refuses them.
                // A refused access logs one line per byte, so a four-byte write leaves four lines.
                if (control != R::FLASH_WRITE_ENABLE) {
                    log_.push_back("flash write " + spi_hex(static_cast<uint32_t>(at), 6) + " ignored: writes disabled");
                } else if (at < flash_.size()) {
                    // The lowest byte goes to the lowest address: writing 0xAABB with size 2 at
                    // 0x10 stores 0xBB at 0x10 and 0xAA at 0x11.
                    flash_.write(static_cast<uint32_t>(at), static_cast<uint8_t>(value >> (8 * i)));
                }
            }
            return;
        }
        RegisterModel::bar_write(index, offset, size, value);
    }

    std::vector<unsigned> config_dwords() const override { return {12}; }
    uint32_t config_dword_read(unsigned) override { return expansion_rom_; }
    // Keeps address bits 31:11 and the enable bit 0. Writing 0xFFFFFFFF therefore reads back
    // 0xFFFFF801, which PCI sizing code takes as a 2 KiB ROM.
    void config_dword_write(unsigned, uint32_t value) override { expansion_rom_ = value & 0xFFFFF801u; }

private:
    // The system control block (status to port) of the register block, through either BAR.
    bool scb(unsigned index, uint64_t offset) const {
        const int at = static_cast<int>(index);
        return (at == csr_index_ || at == io_index_) && offset < CommandUnit::SCB_BYTES;
    }

    CommandUnit::Hooks unit_hooks(const FunctionConfig &) {
        return CommandUnit::Hooks{
            .link_up = [this] { return phy_.link().up; },
            .phy_loopback = [this] { return (phy_.peek(0) & 0x4000) != 0; },
            .to_wire = [this](const Frame &frame) {
                if (wire_ != nullptr) wire_->send(frame);
            }};
    }

    // Null tells the MDI register that nobody answers at this address. Exactly one address can
    // answer, 0 on the fiber variant and 1 otherwise, and none does with the phy_absent fault.
    Clause22Phy *phy_at(unsigned address) {
        if (phy_absent_ || address != (fiber_ ? 0u : 1u)) return nullptr;
        return &phy_;
    }

    void link_changed() {
        const Clause22Phy::Link &link = phy_.link();
        log_.push_back(link.up ? "link up " + std::to_string(link.speed) + (link.full ? " full" : " half") : "link down");
        // The PHY is connected in the constructor, before the BARs are known. A change reported
        // that early is logged but not latched in the register.
        if (csr_index_ >= 0) bar(static_cast<unsigned>(csr_index_)).set_bits(R::LINK_CHANGE, 0x80000000u);
    }

    // Takes the whole register value and shifts byte 2 down, so 0x00030000 raises SK and CS and
    // leaves DI low.
    void pins(uint32_t control) {
        const uint32_t pins = control >> 16;
        eeprom_.pins((pins & R::CS) != 0, (pins & R::SK) != 0, (pins & R::DI) != 0);
    }

    void build(RegisterFile &regs) {
        // Status to port (0x00-0x0B): the command and receive units (command_unit.h).
        // Flash control in byte 0 (bits 1:0; 2 at reset: writes disabled), EEPROM pins in byte 2.
        regs.add({.offset = R::FLASH_CONTROL, .name = "FLASH_EEPROM", .reset = 0x2, .writable = 0x3u | 0x7u << 16,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      const uint32_t out = uint32_t{R::DO} << 16;
                      return (value & ~out) | (eeprom_.data_out() ? out : 0u);
                  },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { pins(after); }});
        regs.add({.offset = R::MDI, .name = "MDI", .writable = 0xFFFFFFFFu,
                  .on_read = [this](RegisterFile &file, uint32_t) { return mdic_.read(file.clock().now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      mdic_.write(after, file.clock().now_ns(), true, log_);
                  }});
        regs.add({.offset = R::LINK_CHANGE, .name = "LINK_CHANGE", .write_1_to_clear = 0x80000000u});
        // General control in byte 0 (bit 3 holds the alternate PHY in reset), general status in byte 1 (bit 6:
        // the IPsec engine idle).
        regs.add({.offset = R::GENERAL_CONTROL, .name = "GENERAL", .reset = general_status_ << 8, .writable = 0xFF,
                  .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                      // Acts on edges of bit 3 only: going from 0x00 to 0x08 holds the PHY, and
                      // writing 0x08 again does nothing. The log line appears for any PHY, but
                      // only the Alternate profile is really held.
                      if (((before ^ after) & R::ALTERNATE_PHY_RESET) == 0) return;
                      const bool held = (after & R::ALTERNATE_PHY_RESET) != 0;
                      if (phy_.config().profile == Clause22Phy::Profile::Alternate) phy_.hold(held);
                      log_.push_back(held ? "phy reset held" : "phy reset released");
                  }});
    }

    Wire *wire_ = nullptr;
    bool phy_absent_ = false, fiber_ = false;
    uint32_t general_status_ = 0;
    int csr_index_ = -1, io_index_ = -1, flash_index_ = -1;
    uint64_t flash_bytes_ = 0;
};

// Shared lookup for the accessors below. Those returning references point into the live model, so
// they must not outlive the device; m202_log returns a copy that a later clear leaves intact.
M202Model &model_at(const std::string &location) { return device_as<M202Model>(location, "an m202"); }

}  // namespace

std::vector<std::string> m202_log(const std::string &location) { return model_at(location).log_; }
void m202_clear_log(const std::string &location) { model_at(location).log_.clear(); }
std::vector<std::string> m202_log_problems(const std::string &location) {
    return violations_in(model_at(location).log_);
}
Clause22Phy &m202_phy(const std::string &location) { return model_at(location).phy_; }
const CommandUnit &m202_units(const std::string &location) { return model_at(location).units_; }
uint32_t m202_expansion_rom(const std::string &location) { return model_at(location).expansion_rom_; }
// The callback keeps the raw pointer, so the counter must live as long as the units can report
// frames. It is incremented from its present value and not zeroed here.
void m202_count_frames(const std::string &location, uint64_t *frames) {
    model_at(location).units_.watch_frames([frames] { ++*frames; });
}

ModelDefinition m202_model() {
    ModelDefinition definition;
    definition.name = "m202";
    definition.needs_nvm = true;
    definition.faults = microwire_fault_switches();
    // These two names must match the strings the constructor passes to fault_bool.
    definition.faults.push_back({"phy_absent", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"mdic_stuck", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &parallel : parallel_fault_switches()) definition.faults.push_back(parallel);
    for (const FaultSwitch &unit : CommandUnit::fault_switches()) definition.faults.push_back(unit);
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) definition.faults.push_back(fault);  // cable diagnostics
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        // The null check has to precede the size check, which dereferences the image. Both run
        // before the model is built, so a bad configuration raises MachineError and creates no
        // device.
        if (nvm == nullptr) throw MachineError(function.location + ": the m202 model needs an \"nvm\" image");
        if (nvm->size_words() != 64 && nvm->size_words() != 256) {
            throw MachineError(function.location + ": nvm: an m202 EEPROM holds 64 or 256 words, not " +
                               std::to_string(nvm->size_words()));
        }
        return std::make_unique<M202Model>(platform.clock, function, std::move(nvm));
    };
    return definition;
}

}  // namespace sim
