/*
 * Simulates four kinds of network card at register level. A definition describes a kind to the
 * platform, and its create callback checks NVM size, flash BARs and medium before it builds the
 * device. attach_bars then builds the register map, after which bar_read and bar_write try the
 * packet buffer first, the flash second and the registers last. Register callbacks turn written
 * bits into line levels for the EEPROM, flash and PHY blocks, while the ring engine exchanges
 * frames with a wire. One table row per variant picks the reset path, the EEPROM grant, the PHY
 * access and the flash type. The blocks share one log, where forbidden accesses appear as lines
 * beginning with "violation".
 */
#include "m101.h"

#include "cable_test.h"  // cable diagnostics

#include <algorithm>
#include <cstdio>
#include <memory>

#include "clock.h"
#include "device.h"
#include "gigabit_widths.h"
#include "interrupts.h"
#include "link.h"
#include "mac_filters.h"
#include "mdio_bitbang.h"
#include "mdio_phy.h"
#include "microwire_eeprom.h"
#include "nvm.h"
#include "pci.h"
#include "packet_buffer.h"
#include "parallel_flash.h"
#include "platform.h"
#include "ring_engine.h"
#include "spi_eeprom.h"
#include "spi_flash.h"
#include "wire.h"

namespace sim {

namespace {

enum : uint32_t {
    CTRL = 0x0000,
    CTRL_DUP = 0x0004,
    STATUS = 0x0008,
    EECD = 0x0010,
    CTRL_EXT = 0x0018,
    FLA = 0x001C,
    MDIC = 0x0020,
    MANC = 0x5820,
};
// CTRL_PIN1 is bit 19, the same bit as PIN_SI below: an input that reports light on a fibre port,
// or the flash data line when CTRL bit 23 makes it an output. ctrl_read tests bit 23 before it
// replaces the bit.
constexpr uint32_t CTRL_SLU = 0x40, CTRL_PIN1 = 0x80000, CTRL_RST = 0x04000000, CTRL_PHY_RST = 0x80000000;
constexpr uint32_t CTRL_MDIO = 0x100000, CTRL_MDC = 0x200000, CTRL_MDIO_DIR = 0x1000000;
constexpr uint32_t CTRL_EXT_PHY_DATA = 0x10, CTRL_EXT_PHY_DIR = 0x100;
constexpr uint32_t EECD_SK = 0x1, EECD_CS = 0x2, EECD_DI = 0x4, EECD_DO = 0x8, EECD_REQ = 0x40, EECD_GNT = 0x80;
// A two-bit field, so it is compared whole under its mask: flash_write accepts the value 0x20
// alone, and 0x00, 0x10 and 0x30 all leave a parallel part write-protected.
constexpr uint32_t EECD_FLASH_WRITES = 0x30, EECD_FLASH_WRITES_OFF = 0x10, EECD_FLASH_WRITES_ON = 0x20;
constexpr uint32_t EECD_PRES = 0x100, EECD_SIZE_256 = 0x200, EECD_LARGE = 0x400, EECD_SPI = 0x2000;
constexpr uint32_t STATUS_PCIX = 0x2000, STATUS_BUS64 = 0x1000;
// The packet buffer: 64 KB behind 0x10000, split by PBA (receive KB in bits 9:0, transmit KB in bits 31:16).
constexpr uint32_t PBA = 0x1000, PBA_RESET = 0x00100030, PACKET_BUFFER = 0x10000, PACKET_BUFFER_BYTES = 0x10000;
constexpr uint32_t TCTL = 0x0400, RXCSUM = 0x5000;
// A PCI-X function's capability at 0xE4, first in the list (ahead of the platform's power management at 0x40):
// command at 0xE6 (bits 3:2 the maximum memory read byte count), status at 0xE8 (64-bit device, 133 MHz, a
// designed maximum read of 4 KB in bits 22:21).
constexpr unsigned CONFIG_CAPABILITY_POINTER = 0x34 / 4, CONFIG_PCIX = 0xE4 / 4, CONFIG_PCIX_STATUS = 0xE8 / 4;
// The low half of the dword is 0x4007: capability 0x07, with the next one in the list at 0x40. The
// upper half is the command, of which the low seven bits can be written.
constexpr uint32_t PCIX_CAPABILITY = 0x07 | 0x40 << 8, PCIX_COMMAND_WRITABLE = 0x7F;
constexpr uint32_t PCIX_STATUS = 0x00010000 | 0x00020000 | 3u << 21;
// Registers the drivers set up and read back, stored only (the m103's at its own offsets).
constexpr uint32_t STORED[] = {0x0038, 0x3410, 0x3418, 0x3420, 0x3428, 0x3810, 0x3818,
                               0x3828};
constexpr uint32_t STORED_M103[] = {0x0028, 0x002C, 0x0030, 0x0038, 0x0100, 0x0170, 0x0178, 0x0400, 0x0E00};

// PHY identifiers (revision 1): the m101 family's, the m109's and the m105's m88, our first YRD.
constexpr uint32_t M88_M101_ID = 0x01410C61, M88_M109_ID = 0x01410C71, M88_M105_ID = 0x01410C81,
                   YRD1_ID = 0x03C60111;

// The flash of a variant (when the machine file gives its "flash"): a parallel part, a serial part on CTRL and
// CTRL_EXT pins, or a serial part behind FLA.
enum class Flash { Parallel, Pins, Fla };
// The flash on pins (the m101): CTRL_EXT bit 6 the clock, bit 7 the chip select (active low), CTRL bit 19 the data in, bit 18
// the part's data out; the lines reach the part while CTRL bit 23 and CTRL_EXT bits 10 and 11 make them outputs
// (CTRL bit 22 clear leaves bit 18 an input).
constexpr uint32_t PIN_SCK = 0x40, PIN_CS = 0x80, PIN_SI = 0x80000, PIN_SO = 0x40000, PIN_SO_DIR = 0x400000,
                   PIN_SI_DIR = 0x800000, PIN_CLOCK_DIRS = 0xC00;
// The flash through the I/O port pair: port +0 holds 0x80000 + the byte index, ports +4 to +7 its dword.
constexpr uint32_t IO_FLASH = 0x80000, IO_ADDRESS_MASK = 0xFFFFF;

// A kind is one model with its own definition and register map. Close relatives share it: M101
// also covers the m106 and m107 rows, M109 the m105, and M102 the m108.
enum class Kind { M101, M103, M109, M102 };
// What differs between variants of one kind. No row sets both io_reset and dup_reset; a row with
// neither resets on a plain memory write to CTRL.
struct VariantRow {
    Kind kind;
    const char *name;
    bool io_reset;      // the CTRL reset acts only through the I/O port pair
    bool dup_reset;     // rev 3: reset through the copy of CTRL at 0x0004
    bool grant;         // EECD request/grant
    // Such a row also goes without the MDIC register and has its PHY reset line on CTRL_EXT.
    bool bit_banged;    // the PHY behind CTRL pins 2 and 3
    Flash flash;
};
// For each kind there must be a row named as model_name returns it, since an empty variant is
// looked up under that name. The order here is the order in which variants are listed to the user.
constexpr VariantRow VARIANTS[] = {
    {Kind::M101, "m101", true, false, true, false, Flash::Pins},
    {Kind::M101, "m106", true, false, true, false, Flash::Parallel},
    {Kind::M101, "m106_rev3", false, true, true, false, Flash::Parallel},
    {Kind::M101, "m107", true, false, true, false, Flash::Parallel},
    {Kind::M101, "m107_rev3", false, true, true, false, Flash::Parallel},
    {Kind::M103, "m103", false, false, false, false, Flash::Parallel},
    {Kind::M109, "m109", false, false, false, true, Flash::Parallel},
    {Kind::M109, "m105", true, false, false, false, Flash::Parallel},
    {Kind::M102, "m102", true, false, true, false, Flash::Fla},
    {Kind::M102, "m102_rev2", true, false, true, false, Flash::Fla},
    {Kind::M102, "m108", false, false, true, false, Flash::Fla},
    {Kind::M102, "m108_rev2", false, false, true, false, Flash::Fla},
};

// The name serves as model name and as default variant, so it has to match a row of VARIANTS.
const char *model_name(Kind kind) {
    switch (kind) {
    case Kind::M101: return "m101";
    case Kind::M103: return "m103";
    case Kind::M109: return "m109";
    case Kind::M102: break;
    }
    return "m102";
}

// Both kind and name must match, so "m105" is refused under the m101 model although the table
// holds it. The names seen on the way go into the error text: an unknown m109 variant lists "m109,
// m105". The reference points into the static table, which lets the device keep it.
const VariantRow &variant_of(Kind kind, const FunctionConfig &function) {
    const std::string name = function.variant.empty() ? model_name(kind) : function.variant;
    std::string names;
    for (const VariantRow &row : VARIANTS) {
        if (row.kind != kind) continue;
        if (name == row.name) return row;
        names += std::string(names.empty() ? "" : ", ") + row.name;
    }
    throw FunctionError("variant", "unknown " + std::string(model_name(kind)) + " variant \"" + name + "\" (" + names + ")");
}

// A nonzero phy_id from the machine file beats the built-in identifier. Within M109, bit_banged
// tells the m109 from the m105, as the two carry different PHYs.
Clause22Phy::Config phy_config(const VariantRow &row, const FunctionConfig &function) {
    uint32_t id = M88_M101_ID;
    if (row.kind == Kind::M109) id = row.bit_banged ? M88_M109_ID : M88_M105_ID;
    Clause22Phy::Config config{.id = function.media.phy_id != 0 ? function.media.phy_id : id};
    if (row.kind == Kind::M102) {
        config.id = function.media.phy_id != 0 ? function.media.phy_id : YRD1_ID;
        config.yrd_pages = true;
        config.idle_errors = static_cast<uint16_t>(fault_int(function, "idle_errors", 0));
    }
    return config;
}

// The blocks hold callbacks that capture this object's address, so it must stay where it was
// built; create hands it out in a unique_ptr. Registers exist once attach_bars has found a memory
// BAR, and until then file_ is null and the BAR indexes are -1.
class OlderModel : public RegisterModel {
public:
    // nvm must not be null and must have a size that create accepts. The port is the low bit of
    // the function number: function 0 is port 0, function 1 is port 1.
    OlderModel(Clock &clock, const FunctionConfig &function, std::shared_ptr<Nvm> nvm, const VariantRow &row)
        : RegisterModel(clock, function), row_(row), port_(function.function & 1),
          media_(function.media.profile), phy_(clock, phy_config(row, function)),
          mdic_([this](unsigned address) { return phy_at(address); }),
          mdio_([this](unsigned address) { return phy_at(address); }, log_),
          filters_(clock, {.receive_addresses = 16, .ledctl_reset = 0x07068302}),
          link_(clock, function.link_partner, port_, log_), packet_buffer_(PACKET_BUFFER_BYTES, log_) {
        if (row.kind != Kind::M102) attach_m88_register_cable_test(phy_, clock, function);  // cable diagnostics
        // The image size decides the EEPROM type. An m102 kind with 256 words gets a Microwire
        // part, with 512 words an SPI part; the other kinds get Microwire. Exactly one of the two
        // pointers is set, and spi_ tells which.
        spi_ = row.kind == Kind::M102 && nvm->size_words() > 256;
        if (spi_) {
            spi_eeprom_ = std::make_unique<SpiEeprom>(clock, nvm, log_);
            spi_eeprom_->faults.write_protect = fault_bool(function, "write_protect");
            spi_eeprom_->faults.drop_write = fault_int(function, "drop_write", 0);
        } else {
            eeprom_ = std::make_unique<MicrowireEeprom>(clock, nvm, log_);
            eeprom_->gather(function);
        }
        mdio_.no_phy = fault_bool(function, "mdio_no_phy");
        no_io_bar_ = fault_bool(function, "no_io_bar");
        pcix_ = !function.pcie;
        if (copper()) link_.attach_phy(&phy_);
        else link_.fibre();
        packet_buffer_.gather(function);
        // The rings and the flash must be in place before attach_bars runs, because build installs
        // rings_ and adds the FLA register depending on serial_.
        make_rings();
        make_flash(clock, function);
    }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        // Without a memory BAR there is nothing to build, and the indexes keep the -1 that matches
        // no access.
        if (memory == nullptr) return;
        memory_index_ = static_cast<int>(memory->index);
        file_ = &bar(memory->index);
        build(*file_);
        const BarInfo *io = first_bar(BarType::Io);
        // With the no_io_bar fault io_index_ stays -1, so no write counts as coming through I/O
        // and a variant with io_reset refuses its resets.
        if (io != nullptr && !no_io_bar_) {
            io_index_ = static_cast<int>(io->index);
            add_port_window(bar(io->index), bar(memory->index), IO_ADDRESS_MASK);
        }
        // The second memory BAR is the flash window.
        for (const BarInfo &info : bars) {
            // The index is recorded whether or not a flash is fitted; flash_at asks has_flash
            // first.
            if (info.type != BarType::Io && info.index != memory->index) {
                flash_index_ = static_cast<int>(info.index);
                break;
            }
        }
    }

    // The packet buffer lies inside the memory BAR and the flash data ports inside the I/O BAR, so
    // both must be picked out before the register file gets the access. Offset 0x10008 is dword 2
    // of the packet buffer.
    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (in_packet_buffer(index, offset, size))
            return packet_buffer_.read(static_cast<uint32_t>(offset - PACKET_BUFFER) / 4);
        uint32_t address = 0;
        if (flash_at(index, offset, size, &address)) {
            uint32_t value = 0;
            // The flash is read byte by byte, lowest address in the lowest bits: four bytes from
            // 0x100 put the byte at 0x103 into bits 31:24.
            for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(flash_read(address + i)) << (8 * i);
            return value;
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (in_packet_buffer(index, offset, size))
            return packet_buffer_.write(static_cast<uint32_t>(offset - PACKET_BUFFER) / 4, value);
        uint32_t address = 0;
        if (flash_at(index, offset, size, &address)) {
            // The split mirrors bar_read: a two-byte write of 0xBEEF at 0x10 sends 0xEF to 0x10,
            // then 0xBE to 0x11.
            for (unsigned i = 0; i < size; ++i) flash_write(address + i, static_cast<uint8_t>(value >> (8 * i)));
            return;
        }
        // Marks the write as coming through the port pair while its register callbacks run.
        // ctrl_write and reset look at the flag, since some variants accept a reset by this route
        // alone. It has to be cleared afterwards, or a later memory write would pass as I/O.
        io_write_ = static_cast<int>(index) == io_index_;
        RegisterModel::bar_write(index, offset, size, value);
        io_write_ = false;
    }

    std::vector<unsigned> config_dwords() const override {
        // A PCI Express function claims no dwords here, so the PCI-X capability does not appear in
        // its configuration space.
        if (!pcix_) return {};
        return {CONFIG_CAPABILITY_POINTER, CONFIG_PCIX, CONFIG_PCIX_STATUS};
    }
    uint32_t config_dword_read(unsigned dword) override {
        if (dword == CONFIG_CAPABILITY_POINTER) return CONFIG_PCIX * 4;
        // With command 0x0C stored, the dword reads 0x000C4007.
        if (dword == CONFIG_PCIX) return PCIX_CAPABILITY | pcix_command_ << 16;
        // Whatever is not one of the two dwords above reads as status, so the answer holds for the
        // dwords that config_dwords lists.
        return PCIX_STATUS;
    }
    // Takes the command from the upper half of the dword at 0xE4; capability number, next pointer
    // and status are read-only. Writing 0xFFFFFFFF stores 0x7F and logs "pci-x command 0x007F".
    // Writing the same command again logs nothing, so the log shows changes.
    void config_dword_write(unsigned dword, uint32_t value) override {
        if (dword != CONFIG_PCIX) return;
        const uint32_t command = (value >> 16) & PCIX_COMMAND_WRITABLE;
        if (command == pcix_command_) return;
        pcix_command_ = command;
        char line[40];
        std::snprintf(line, sizeof line, "pci-x command 0x%04X", command);
        log_.push_back(line);
    }

    // Must be declared ahead of the blocks: members are built in declaration order, and mdio_,
    // link_ and packet_buffer_ are handed the log in the initializer list.
    std::vector<std::string> log_;
    // Gives the PHY itself, past the conditions of phy_at, so a caller reaches it even while it is
    // held in reset or on a kind whose drivers see none.
    Clause22Phy &phy() { return phy_; }
    RingEngine &rings() { return *rings_; }
    const MdioBitBang &mdio() const { return mdio_; }

private:
    bool copper() const { return media_ == MediaConfig::Profile::Copper; }
    bool m103() const { return row_.kind == Kind::M103; }

    // Takes accesses of exactly four bytes; other sizes in the range go on to the register file.
    bool in_packet_buffer(unsigned index, uint64_t offset, unsigned size) const {
        return static_cast<int>(index) == memory_index_ && size == 4 && offset >= PACKET_BUFFER &&
               offset < PACKET_BUFFER + PACKET_BUFFER_BYTES;
    }

    // At most one of the two is set, since make_flash returns after building a parallel part.
    bool has_flash() const { return parallel_ != nullptr || serial_ != nullptr; }

    // Leaves both pointers null when no flash is configured. An empty chip name means the first
    // entry of the parallel list, or whatever make_function_flash picks for a serial part. A name
    // from the wrong family throws and ends the construction.
    void make_flash(Clock &clock, const FunctionConfig &function) {
        if (!function.flash.present) return;
        if (row_.flash == Flash::Parallel) {
            const ParallelChip *chip = function.flash.chip.empty() ? &parallel_chips().front()
                                                                   : find_parallel_chip(function.flash.chip);
            if (chip == nullptr)
                throw FunctionError("flash.chip", "the " + std::string(row_.name) + " takes a parallel flash part");
            parallel_ = std::make_unique<ParallelFlash>(clock, *chip, function.flash.image, log_);
            parallel_->gather(function);
            return;
        }
        if (!function.flash.chip.empty() && find_flash_chip(function.flash.chip) == nullptr)
            throw FunctionError("flash.chip", "the " + std::string(row_.name) + " takes a serial flash part");
        serial_ = make_function_flash(clock, function, log_);
        serial_->gather(function);
    }

    // A flash byte reached through the flash window (the second memory BAR) or through the I/O port pair's data
    // ports while the address port holds 0x80000 or more.
    bool flash_at(unsigned index, uint64_t offset, unsigned size, uint32_t *address) {
        if (!has_flash()) return false;
        if (static_cast<int>(index) == flash_index_) {
            *address = static_cast<uint32_t>(offset);
            return true;
        }
        // The access must lie wholly within ports 4 to 7; the address port itself stays with the
        // register file.
        if (static_cast<int>(index) != io_index_ || offset < 4 || offset + size > 8) return false;
        // The port's low two bits are dropped and the data port's own offset is added instead.
        // With 0x80102 in the address port, one byte at port 6 is flash byte 0x80100 - 0x80000 + 2
        // = 0x102. A value below 0x80000 selects a register and is left to the port window.
        const uint32_t port = bar(index).peek(0);
        if (port < IO_FLASH) return false;
        *address = (port & ~3u) - IO_FLASH + static_cast<uint32_t>(offset - 4);
        return true;
    }
    // Call after flash_at has returned true: with no parallel part, serial_ is dereferenced
    // unchecked.
    uint8_t flash_read(uint32_t address) {
        if (parallel_) return parallel_->read(address);
        return serial_->read(address);
    }
    void flash_write(uint32_t address, uint8_t value) {
        // The test is made per byte, so a refused four-byte write logs four violations. file_ is
        // valid here because attach_bars sets it before either index that lets flash_at succeed.
        if (parallel_ && (file_->peek(EECD) & EECD_FLASH_WRITES) != EECD_FLASH_WRITES_ON) {
            log_.push_back("violation flash write " + flash_hex(address, 6) + " while EECD disables flash writes");
            return;
        }
        if (parallel_) return parallel_->write(address, value);
        log_.push_back("flash window write " + flash_hex(address, 6) + " ignored: the serial part takes commands on its lines");
    }

    // The m101's flash lines on CTRL and CTRL_EXT.
    void flash_pins(RegisterFile &file) {
        // The lines are spread over two registers, so a write to either one comes here and both
        // are read afresh. This depends on the new value being stored before the write callback
        // runs.
        if (row_.flash != Flash::Pins || serial_ == nullptr) return;
        const uint32_t ctrl = file.peek(CTRL), ext = file.peek(CTRL_EXT);
        // While a direction bit is missing, the part keeps the levels it last saw. With the
        // directions set, CTRL_EXT 0xC40 selects the part and holds its clock high: bit 7 is clear
        // and bit 6 set.
        if (!(ctrl & PIN_SI_DIR) || (ext & PIN_CLOCK_DIRS) != PIN_CLOCK_DIRS) return;
        serial_->pins((ext & PIN_CS) == 0, (ext & PIN_SCK) != 0, (ctrl & PIN_SI) != 0);
    }

    // One receive and one transmit queue of legacy descriptors on the port's wire (sim/blocks/ring_engine.h); the
    // m103's ring registers and filter tables at its own offsets. No queue enable bit and no SRRCTL: a queue runs
    // with its unit, the receive buffer size comes from RCTL.
    void make_rings() {
        RingEngine::QueueMap map;
        // These ring bases appear again in reset, which clears the ranges behind them; change both
        // together.
        map.rx_base = [this](unsigned) { return m103() ? 0x0110u : 0x2800u; };
        map.tx_base = [this](unsigned) { return m103() ? 0x0420u : 0x3800u; };
        map.runs = [](bool, unsigned) { return true; };
        map.rx_extended = [](unsigned) { return false; };
        RingEngine::Registers registers;
        registers.receive_addresses = 16;
        // The m103 lists no storage here: its register at 0x0400 comes from STORED_M103 in build.
        // Its sixteen receive addresses run from 0x0040 to 0x00BF, eight bytes apart, which is the
        // range build adds.
        if (m103()) {
            registers.mta = 0x0200;
            registers.vfta = 0x0600;
            registers.receive_address_low = [](unsigned i) { return 0x0040 + 8 * i; };
        } else {
            registers.receive_address_low = [](unsigned i) { return MacFilters::receive_address_low(i); };
            // The receive checksum control resets with its IPv4 and TCP/UDP checks on (bits 8 and 9).
            registers.storage = {{TCTL, 1}, {RXCSUM, 1, 0x300}};
        }
        RingEngine::Hooks hooks;
        hooks.link_up = [this]() { return link_.state().up; };
        // The PHY's loopback bit wherever the PHY sits in the path: on copper, and on the m101 family's fibre and
        // serdes ports, whose PHY answers on every medium.
        hooks.phy_loopback = [this]() { return (copper() || row_.kind == Kind::M101) && (phy_.peek(0) & 0x4000) != 0; };
        // RCTL bits 7:6: 01 loops frames back in the MAC; a fibre port's 11 in its transceiver.
        hooks.mac_loopback = [this]() {
            // A frame may ask for the mode before the BARs are attached, and then the answer is no
            // loopback. On copper the value 0xC0 does not loop; fibre and serdes both count as not
            // copper.
            const uint32_t mode = file_ != nullptr ? file_->peek(MacFilters::RCTL) & 0xC0 : 0;
            return mode == 0x40 || (!copper() && mode == 0xC0);
        };
        // wire_ is assigned further down. The callback reads the member when a frame leaves, so
        // the order does no harm as long as nothing is sent during construction.
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        const RingEngine::Formats formats{.extended = false, .advanced = false};
        rings_ = std::make_unique<RingEngine>(map, formats, registers, hooks, RingEngine::Faults{}, log_);
        wire_ = wire_at(function().location);
        wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }
    // With word below, hides which EEPROM type is fitted from build and load_address.
    size_t words() const { return spi_ ? spi_eeprom_->words() : eeprom_->words(); }
    uint16_t word(size_t index) const { return spi_ ? spi_eeprom_->word(index) : eeprom_->word(index); }

    // The m101 family's PHY answers on every medium (its fibre and serdes ports tune it and loop back in it); the
    // others' only on copper.
    Clause22Phy *phy_at(unsigned address) {
        // Null stands for no PHY answering. MDIC and the bit-banged lines share this lookup, so a
        // PHY held in reset vanishes from both.
        if (address != 1 || phy_held_) return nullptr;
        if (row_.kind == Kind::M103) return nullptr;
        return row_.kind == Kind::M101 || copper() ? &phy_ : nullptr;
    }

    void build(RegisterFile &regs) {
        // The size bits tell a driver which EEPROM it faces. With the write field added below, an
        // m101 with 256 words starts at 0x310 and an m102 with 256 Microwire words at 0x510.
        uint32_t eecd_reset = EECD_PRES;
        if (row_.kind == Kind::M101 && words() == 256) eecd_reset |= EECD_SIZE_256;
        if (row_.kind == Kind::M102 && (spi_ ? spi_eeprom_->address_bits() == 16 : words() == 256))
            eecd_reset |= EECD_LARGE;
        if (spi_) eecd_reset |= EECD_SPI;
        regs.add({.offset = CTRL, .name = "CTRL", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t value) { return ctrl_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      ctrl_write(file, before, after, CTRL);
                  }});
        // The copy reads back as 0, because its stored value is cleared at once. The write is then
        // judged against CTRL's current value, with the offset passed along so ctrl_write knows
        // the route.
        if (row_.dup_reset) {
            regs.add({.offset = CTRL_DUP, .name = "CTRL_DUP", .writable = 0xFFFFFFFF,
                      .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                          file.poke(CTRL_DUP, 0);
                          ctrl_write(file, file.peek(CTRL), after, CTRL_DUP);
                      }});
        }
        // Port 1 on PCI-X starts at 0x3004: bus bits 0x3000, port number in bit 2.
        const uint32_t bus = pcix_ ? STATUS_PCIX | STATUS_BUS64 : 0;
        regs.add({.offset = STATUS, .name = "STATUS", .reset = port_ << 2 | bus,
                  .on_read = [this](RegisterFile &, uint32_t value) { return link_.status(value); }});
        // Bits 5:4 the flash-write field (01 disabled at reset, 10 enabled): a parallel part takes a write only
        // while it reads 10.
        regs.add({.offset = EECD, .name = "EECD", .reset = eecd_reset | EECD_FLASH_WRITES_OFF,
                  .writable = EECD_SK | EECD_CS | EECD_DI | EECD_REQ | EECD_FLASH_WRITES,
                  .on_read = [this](RegisterFile &, uint32_t value) { return eecd_read(value); },
                  .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                      eecd_write(file, before, after);
                  }});
        regs.add({.offset = CTRL_EXT, .name = "CTRL_EXT", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      ctrl_ext_write(after);
                      flash_pins(file);
                  }});
        // Present when a serial flash is fitted; otherwise the offset is not added here.
        if (row_.flash == Flash::Fla && serial_ != nullptr) {
            regs.add({.offset = FLA, .name = "FLA", .reset = FlashPins::CS, .writable = FlashPins::PINS | FlashPins::REQ,
                      .on_read = [this](RegisterFile &, uint32_t value) { return fla_.read(*serial_, 0, value); },
                      .on_write = [this](RegisterFile &, uint32_t before, uint32_t after) {
                          fla_.write(*serial_, 0, before, after);
                      }});
        }
        // The m109 row reaches its PHY through CTRL pins and the m103 has none to reach. Reads
        // ignore the stored value: mdic_ answers from its own state and the current simulated
        // time.
        if (!row_.bit_banged && row_.kind != Kind::M103) {
            regs.add({.offset = MDIC, .name = "MDIC", .writable = 0xFFFFFFFF,
                      .on_read = [this](RegisterFile &file, uint32_t) { return mdic_.read(file.clock().now_ns()); },
                      .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                          mdic_.write(after, file.clock().now_ns(), true, log_);
                      }});
        }
        regs.add({.offset = MANC, .name = "MANC", .writable = 0xFFFFFFFF});
        if (row_.kind == Kind::M103) {
            // The oldest register map: receive addresses at 0x0040, the multicast table at 0x0200, the VLAN
            // filter at 0x0600, stored only.
            for (uint32_t offset : STORED_M103) regs.add({.offset = offset, .writable = 0xFFFFFFFF});
            // Thirty-two dwords, two for each of the sixteen receive addresses; the two tables
            // that follow hold 128 dwords each, at the offsets make_rings gives the ring engine.
            for (uint32_t at = 0x0040; at < 0x00C0; at += 4) regs.add({.offset = at, .writable = 0xFFFFFFFF});
            for (uint32_t at = 0x0200; at < 0x0400; at += 4) regs.add({.offset = at, .writable = 0xFFFFFFFF});
            for (uint32_t at = 0x0600; at < 0x0800; at += 4) regs.add({.offset = at, .writable = 0xFFFFFFFF});
            regs.add({.offset = PBA, .name = "PBA", .reset = PBA_RESET, .writable = 0xFFFFFFFF});
            rings_->install(regs);
            link_.install(regs, false);
            add_interrupts(regs);
            // Follows the last add, so the width table meets the complete map. The address is
            // loaded after that.
            narrow_registers(regs, kM103RegisterWidths);
            load_address(regs, 0x0040);
            return;
        }
        filters_.add_to(regs, log_);
        for (uint32_t offset : STORED) regs.add({.offset = offset, .writable = 0xFFFFFFFF});
        regs.add({.offset = PBA, .name = "PBA", .reset = PBA_RESET, .writable = 0xFFFFFFFF});
        rings_->install(regs);
        link_.install(regs, false);
        add_interrupts(regs);
        narrow_registers(regs, kGigabitRegisterWidths);
        load_address(regs, MacFilters::receive_address_low(0));
    }

    // The interrupt block (sim/blocks/interrupts.h): ICR 0xC0, ICS 0xC8, IMS 0xD0, IMC 0xD8 (in place of the
    // link block's plain cause register); an unmasked cause writes the function's MSI message.
    void add_interrupts(RegisterFile &regs) {
        irq_ = std::make_unique<InterruptBlock>(function().location, log_);
        irq_->gather(function());
        irq_->add_to(regs, {.cause = 0xC0, .cause_set = 0xC8, .mask_set = 0xD0, .mask_clear = 0xD8});
    }

    // Receive address 0 as the hardware loads it from NVM words 0-2; the second port's last bit inverted.
    void load_address(RegisterFile &file, uint32_t low) {
        // The words hold the address low byte first, so the last byte is the high half of word 2.
        // Words 0x1100, 0x3322, 0x5544 give 0x33221100 and 0x80005544 on port 0; on port 1 the
        // last byte turns from 0x55 to 0x54 and the second register reads 0x80005444.
        const uint16_t w2 = static_cast<uint16_t>(word(2) ^ (port_ << 8));
        file.poke(low, static_cast<uint32_t>(word(0)) | static_cast<uint32_t>(word(1)) << 16);
        file.poke(low + 4, w2 | 0x80000000u);
    }

    // Replaces input bits with the level on the line and leaves the rest as stored. A pin set as
    // an output reads back what was written.
    uint32_t ctrl_read(uint32_t value) {
        if (row_.bit_banged) value = (value & ~CTRL_MDIO) | (mdio_.data_in() ? CTRL_MDIO : 0);
        // CTRL pin 1 on a fibre port: the m109 kind's reads set while no light arrives, the others' while it does.
        if (!copper() && !(value & PIN_SI_DIR)) {
            const bool set = row_.kind == Kind::M109 ? !link_.signal() : link_.signal();
            value = (value & ~CTRL_PIN1) | (set ? CTRL_PIN1 : 0);
        }
        if (row_.flash == Flash::Pins && serial_ != nullptr && !(value & PIN_SO_DIR))
            value = (value & ~PIN_SO) | (serial_->data_out() ? PIN_SO : 0);
        return value;
    }

    // Runs for CTRL and for its copy; through is the offset that was written. Line levels and the
    // link are handled first, then the reset bit. On the m106, 0x04000000 written through memory
    // logs a violation and resets nothing, while the same value through the port pair resets the
    // port.
    void ctrl_write(RegisterFile &file, uint32_t before, uint32_t after, uint32_t through) {
        if (row_.bit_banged && through == CTRL)
            mdio_.pins((after & CTRL_MDC) != 0, (after & CTRL_MDIO) != 0, (after & CTRL_MDIO_DIR) != 0);
        if (through == CTRL) flash_pins(file);
        if (row_.kind == Kind::M102) {
            // The PHY stays held for as long as the bit is set: software must write it back to 0,
            // or reset the port, to bring the PHY back.
            phy_held_ = (after & CTRL_PHY_RST) != 0;
            phy_.hold(phy_held_);
        }
        link_.control(before, after);
        if ((after & CTRL_RST) == 0) return;
        // The reset bit clears itself even when the reset is refused below, so a driver polling it
        // sees 0 in either case.
        file.poke(CTRL, after & ~CTRL_RST);
        if (row_.io_reset && !io_write_) {
            log_.push_back("violation CTRL reset bit written to memory (this part resets through the I/O port pair)");
            return;
        }
        if (row_.dup_reset && through == CTRL) {
            log_.push_back("violation CTRL reset bit written to 0x0000 (this part resets through 0x0004)");
            return;
        }
        reset(file, after);
    }

    // after is the written value, and CTRL keeps it apart from the two reset bits. Only the
    // registers matched below go back to their reset values, and receive address 0 is reloaded
    // from the NVM; the stored registers, EECD and the packet buffer are not touched here.
    void reset(RegisterFile &file, uint32_t after) {
        log_.push_back(std::string("reset port ") + std::to_string(port_) + (io_write_ ? " through I/O" : ""));
        file.poke(CTRL, after & ~(CTRL_RST | CTRL_PHY_RST));
        if (row_.kind == Kind::M102) {
            // CTRL has just lost its PHY reset bit, so the hold must end too or the two would
            // disagree.
            phy_held_ = false;
            phy_.hold(false);
        }
        // The units stop and the rings start over.
        const uint32_t rx = m103() ? 0x0110 : 0x2800, tx = m103() ? 0x0420 : 0x3800;
        // Receive and transmit control plus 0x20 bytes of each ring: 0x2800 to 0x281F and 0x3800
        // to 0x381F, or 0x0110 and 0x0420 onwards on the m103.
        file.reset_where([rx, tx](uint32_t offset) {
            return offset == MacFilters::RCTL || offset == TCTL || (offset >= rx && offset < rx + 0x20) ||
                   (offset >= tx && offset < tx + 0x20);
        });
        load_address(file, m103() ? 0x0040 : MacFilters::receive_address_low(0));
        // Comes after RCTL has been reset, as that register holds the MAC loopback mode.
        link_.loopback_changed();
    }

    // The m109's PHY reset line, CTRL_EXT pin 4: an output at 0 holds the PHY in reset; an input is pulled up.
    void ctrl_ext_write(uint32_t after) {
        if (!row_.bit_banged) return;
        // 0x100 holds the PHY, 0x110 releases it, and 0x000 releases it as well because the pin is
        // then an input. Rewriting the same level returns early and logs nothing.
        const bool held = (after & CTRL_EXT_PHY_DIR) != 0 && (after & CTRL_EXT_PHY_DATA) == 0;
        if (held == phy_held_) return;
        phy_held_ = held;
        phy_.hold(held);
        log_.push_back(held ? "phy reset held" : "phy reset released");
    }

    // The Microwire bits are computed afresh: without a needed grant, data out and grant both read
    // 0 whatever level the part drives.
    uint32_t eecd_read(uint32_t value) {
        if (spi_) return EepromAccess::read(value, 0, spi_owner_, *spi_eeprom_);
        value &= ~(EECD_DO | EECD_GNT);
        if (row_.grant && !granted_) return value;
        if (row_.grant) value |= EECD_GNT;
        return value | (eeprom_->data_out() ? EECD_DO : 0);
    }

    void eecd_write(RegisterFile &file, uint32_t before, uint32_t after) {
        if (spi_) {
            bool refused = false;
            file.poke(EECD, EepromAccess::write(before, after, 0, spi_owner_, false, true, *spi_eeprom_, log_, &refused));
            return;
        }
        // The grant follows the request bit at once, and it is settled before the pins are judged.
        // One write may thus request and move pins together, but a write that drops the request
        // while moving pins is a violation.
        if (row_.grant) {
            if ((after & EECD_REQ) && !granted_) {
                granted_ = true;
                log_.push_back("grant");
            } else if (!(after & EECD_REQ) && granted_) {
                granted_ = false;
                log_.push_back("grant released");
            }
            if (!granted_ && ((before ^ after) & (EECD_SK | EECD_CS | EECD_DI))) {
                log_.push_back("violation EEPROM pins moved without the grant");
                // Puts the old pin levels back, so the register agrees with what the part last
                // saw. From 0x40 to 0x02 the request goes, the select bit is undone, and 0x00
                // remains.
                file.poke(EECD, (after & ~(EECD_SK | EECD_CS | EECD_DI)) | (before & (EECD_SK | EECD_CS | EECD_DI)));
                return;
            }
        }
        eeprom_->pins((after & EECD_CS) != 0, (after & EECD_SK) != 0, (after & EECD_DI) != 0);
    }

    const VariantRow &row_;
    // Must stay ahead of link_, whose initializer uses it.
    unsigned port_;
    MediaConfig::Profile media_;
    // Declared before link_, which is given its address on copper and is destroyed first.
    Clause22Phy phy_;
    MdicRegister mdic_;
    MdioBitBang mdio_;
    MacFilters filters_;
    GigabitLink link_;
    PacketBuffer packet_buffer_;
    std::unique_ptr<RingEngine> rings_;
    std::unique_ptr<InterruptBlock> irq_;  // interrupt block (sim/blocks/interrupts.h)
    // Not owned; make_rings sets it.
    Wire *wire_ = nullptr;
    std::unique_ptr<MicrowireEeprom> eeprom_;
    std::unique_ptr<SpiEeprom> spi_eeprom_;
    int spi_owner_ = -1;
    // granted_ serves the Microwire path, while SPI access keeps its owner in spi_owner_.
    // phy_held_ is driven by CTRL on the m102 kind and by CTRL_EXT on the m109.
    bool spi_ = false, granted_ = false, phy_held_ = false;
    bool no_io_bar_ = false, pcix_ = false, io_write_ = false;
    int memory_index_ = -1, io_index_ = -1;
    RegisterFile *file_ = nullptr;
    std::unique_ptr<ParallelFlash> parallel_;
    std::unique_ptr<SpiFlash> serial_;
    FlashPins fla_;
    int flash_index_ = -1;
    uint32_t pcix_command_ = 0;  // bits 3:2 at 0: reads of 512 bytes
};

OlderModel &model_at(const std::string &location) { return device_as<OlderModel>(location, "an m101, m102, m103 or m109"); }

// Describes a kind for the machine file: its variants, its fault switches and the factory. The
// m102 lists "m102", "m102_rev2", "m108", "m108_rev2".
ModelDefinition definition(Kind kind) {
    ModelDefinition d;
    d.name = model_name(kind);
    d.needs_nvm = true;
    // The default (the model's own name) first; the m103 is of one kind.
    if (kind != Kind::M103) {
        d.variant_key = "variant";
        d.variants.push_back(model_name(kind));
        for (const VariantRow &row : VARIANTS) {
            if (row.kind == kind && row.name != d.variants.front()) d.variants.push_back(row.name);
        }
    }
    d.faults = microwire_fault_switches();
    d.faults.push_back({"no_io_bar", FaultSwitch::Kind::Bool});
    for (const FaultSwitch &fault : PacketBuffer::fault_switches()) d.faults.push_back(fault);
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) d.faults.push_back(fault);
    for (const FaultSwitch &fault : CableTestFaults::fault_switches()) d.faults.push_back(fault);  // cable diagnostics
    if (kind == Kind::M109) d.faults.push_back({"mdio_no_phy", FaultSwitch::Kind::Bool});
    if (kind == Kind::M102) d.faults.push_back({"idle_errors", FaultSwitch::Kind::Int, 0, 255});
    for (const FaultSwitch &fault : parallel_fault_switches()) d.faults.push_back(fault);
    // The switches are listed per kind and not per variant. M101 has rows with parallel flash and
    // one with serial flash, so it needs both sets.
    if (kind == Kind::M101 || kind == Kind::M102) {
        for (const FaultSwitch &fault : flash_fault_switches()) d.faults.push_back(fault);
    }
    // kind is captured by value because the callback outlives this call. The checks come before
    // the constructor, which relies on them: it dereferences nvm and picks the EEPROM type from
    // the size.
    d.create = [kind](Platform &platform, const FunctionConfig &function,
                      std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        const VariantRow &row = variant_of(kind, function);
        if (nvm == nullptr) throw FunctionError("nvm", std::string("the ") + model_name(kind) + " model needs an NVM image");
        const size_t words = nvm->size_words();
        // The last term demands a power of two: 1024 & 1023 is 0 and passes, 768 & 767 is 512 and
        // fails.
        const bool spi_sizes = kind == Kind::M102 && words >= 512 && words <= 32768 && (words & (words - 1)) == 0;
        const bool small_only = kind == Kind::M103 || kind == Kind::M109;
        // 64 words suit all kinds, 256 the m101 and m102 kinds, and larger images the m102 alone.
        if (!(words == 64 || (!small_only && words == 256) || spi_sizes)) {
            throw FunctionError("nvm", std::string(small_only ? "a Microwire EEPROM of 64 words" :
                                                   kind == Kind::M102 ? "64 or 256 words (Microwire) or 512 to 32768 (SPI)"
                                                                      : "a Microwire EEPROM of 64 or 256 words") +
                                           ", not " + std::to_string(words));
        }
        // Matches attach_bars, which takes the second BAR that is not I/O as the flash window.
        // Without a flash one memory BAR is enough.
        if (function.flash.present &&
            std::count_if(function.bars.begin(), function.bars.end(),
                          [](const BarConfig &bar) { return bar.type != BarType::Io; }) < 2)
            throw FunctionError("flash", "the flash window needs a second memory BAR");
        const MediaConfig::Profile media = function.media.profile;
        // The m101 kind takes copper, fibre and serdes, the m109 copper and fibre, the m103 fibre
        // alone and the m102 copper alone.
        const bool fibre_ok = kind != Kind::M102, copper_ok = kind != Kind::M103;
        const bool serdes_ok = kind == Kind::M101;
        if (!((media == MediaConfig::Profile::Copper && copper_ok) || (media == MediaConfig::Profile::Fibre && fibre_ok) ||
              (media == MediaConfig::Profile::Serdes && serdes_ok)))
            throw FunctionError("media", std::string("the ") + model_name(kind) + " model does not take this medium");
        return std::make_unique<OlderModel>(platform.clock, function, std::move(nvm), row);
    };
    return d;
}

}  // namespace

// Returns a copy, so the caller's list does not grow as the device goes on logging.
std::vector<std::string> m101_log(const std::string &location) { return model_at(location).log_; }
std::vector<std::string> m101_log_problems(const std::string &location) {
    return violations_in(model_at(location).log_);
}
// A reference into the live device, as with the two accessors below: it must not be kept beyond
// the device's lifetime.
Clause22Phy &m101_phy(const std::string &location) { return model_at(location).phy(); }
const MdioBitBang &m109_mdio(const std::string &location) { return model_at(location).mdio(); }
RingEngine &m101_rings(const std::string &location) { return model_at(location).rings(); }

ModelDefinition m101_model() { return definition(Kind::M101); }
ModelDefinition m103_model() { return definition(Kind::M103); }
ModelDefinition m109_model() { return definition(Kind::M109); }
ModelDefinition m102_model() { return definition(Kind::M102); }

}  // namespace sim
