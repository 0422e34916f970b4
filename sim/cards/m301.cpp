/*
 * Simulates one PCI function of a 10 Gb network card, from its register window down to the EEPROM,
 * flash, PHY and descriptor rings. attach_bars sorts the BARs and builds the register file; after
 * that an access goes to the flash, to a packet-buffer window or to the registers, whose callbacks
 * drive the hardware blocks. Frames pass between the ring engine and the wire, and the engine's
 * events feed the byte and good-packet counters. The EEPROM, flash, interrupt, buffer and ring
 * blocks are handed one shared log, which the free functions at the end look up by location. The
 * factory checks the EEPROM image before it makes a model.
 */
#include "m301.h"

#include <memory>
#include <stdexcept>

#include "clause45_phy.h"
#include "clock.h"
#include "device.h"
#include "interrupts.h"
#include "microwire_eeprom.h"
#include "nvm.h"
#include "packet_buffer.h"
#include "parallel_flash.h"
#include "pci.h"
#include "platform.h"
#include "ring_engine.h"
#include "spi_eeprom.h"
#include "wire.h"

namespace sim {

namespace {

using R = M301;

constexpr uint32_t SK = 0x1, CS = 0x2, DI = 0x4, DO = 0x8, FLASH_ENABLE = 0x20, FLASH_DISABLE = 0x10;
constexpr uint32_t STATUS_LINK = 0x2, BUS_BITS = 0xF800, XPCSS_ALIGNED = 0x1000;
constexpr unsigned CONFIG_DWORD = 0x39;
// Counters the ring engine keeps (total received and transmitted packets, CRC errors, missed) and those the
// card feeds from its frames (good packets received, bytes received and transmitted).
constexpr uint32_t RX_TOTAL = 0x2000, RX_GOOD = 0x2008, RX_BYTES = 0x2040, CRC_ERRORS = 0x2068, ALIGN_ERRORS = 0x2070,
                   MISSED = 0x2080, TX_TOTAL = 0x2100, TX_BYTES = 0x2140;
// Where the ring engine keeps the registers this family has not (queue control, head write-back, receive
// split control and the filters): out of the driver's way.
constexpr uint32_t SPARE = 0x1000, SPARE_FILTERS = 0x1E000;

// An empty name picks the default part, while a name that finds no part throws. The constructor
// calls this from its initializer list, so a bad name stops the model from being made at all.
const ParallelChip &flash_chip(const FunctionConfig &function) {
    if (function.flash.chip.empty()) return *find_parallel_chip("toggle64k");
    const ParallelChip *chip = find_parallel_chip(function.flash.chip);
    if (chip == nullptr) {
        throw MachineError(function.location + ": flash.chip: the m301 model takes a parallel part, not \"" +
                           function.flash.chip + "\"");
    }
    return *chip;
}

class M301Model : public RegisterModel {
public:
    M301Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Nvm> nvm)
        : RegisterModel(clock, function), eeprom_(clock, nvm, log_),
          flash_(clock, flash_chip(function), function.flash.image, log_),
          phy_(clock, Clause45Phy::Config{.id = 0x03C60301, .reset_ns = 1'000'000}),
          mdio_([this](unsigned address) { return address == 0 ? &phy_ : nullptr; }), irq_(function.location, log_),
          rx_fifo_(R::RX_FIFO_BYTES, log_), tx_fifo_(R::TX_FIFO_BYTES, log_) {
        eeprom_.gather(function);
        flash_.gather(function);
        irq_.gather(function);
        rx_fifo_.gather(function);
        mdio_.faults.stuck = fault_bool(function, "mdio_stuck");
        lane_unaligned_ = fault_bool(function, "lane_unaligned");
        // The mask keeps bits 15:11 of the fault value, so 0xFFFF becomes 0xF800 and 0x00FF
        // becomes 0. STATUS then ORs the result into every read.
        bus_bits_ = static_cast<uint32_t>(fault_int(function, "bus_status", 0)) & BUS_BITS;
        // The transceiver's vendor name, one character a register.
        for (unsigned i = 0; i < 5; ++i) {
            // A name shorter than five characters is padded with zero registers and a longer one
            // is cut. The cast through uint8_t stops a character above 0x7F from being
            // sign-extended into the high byte.
            const uint16_t c = i < function.phy.size() ? static_cast<uint8_t>(function.phy[i]) : 0;
            phy_.add(Clause45Phy::PMA, 0x803A + i, PhyRegister{.reset = c, .writable = 0});
        }
        wire_ = wire_at(function.location);
        // Either setting holds the link up even when no wire is connected.
        plug_ = function.link_partner.present || function.link_partner.plug;
    }

    // Declared ahead of the blocks that are given a reference to it, so it is constructed before
    // them and destroyed after them. Keep it first.
    std::vector<std::string> log_;

    // The first memory BAR becomes the register window, the second the flash, and the first I/O
    // BAR the port pair; further BARs are ignored. The registers are built before the port window
    // is laid over them.
    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        unsigned memory = 0;
        for (const BarInfo &bar : bars) {
            if (bar.type == BarType::Io) {
                if (io_index_ < 0) io_index_ = static_cast<int>(bar.index);
            } else if (memory++ == 0) {
                csr_index_ = static_cast<int>(bar.index);
            } else if (flash_index_ < 0) {
                flash_index_ = static_cast<int>(bar.index);
            }
        }
        // Without a memory BAR there is nothing to build: no registers and no rings.
        if (csr_index_ < 0) return;
        RegisterFile &regs = bar(static_cast<unsigned>(csr_index_));
        build(regs);
        // 0x1FFFC is the offset of the last dword in the 128 KB register space.
        if (io_index_ >= 0) add_port_window(bar(static_cast<unsigned>(io_index_)), regs, 0x1FFFC);
    }

    // Flash reads are put together byte by byte, lowest address in the low bits. Bytes past the
    // end of the part read 0xFF, so a 4-byte read starting two bytes before the end has 0xFFFF in
    // its upper half.
    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (static_cast<int>(index) == flash_index_) {
            uint32_t value = 0;
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t at = offset + i;
                const uint8_t byte = at < flash_.size() ? flash_.read(static_cast<uint32_t>(at)) : 0xFF;
                value |= static_cast<uint32_t>(byte) << (8 * i);
            }
            return value;
        }
        // Only whole dwords reach the packet buffers; narrower accesses fall through to the
        // register file.
        if (static_cast<int>(index) == csr_index_ && size == 4) {
            if (PacketBuffer *pb = window(offset)) return pb->read(fifo_index(offset));
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (static_cast<int>(index) == flash_index_) {
            for (unsigned i = 0; i < size; ++i) {
                const uint64_t at = offset + i;
                // The check is made for each byte, so a refused 4-byte write leaves four log
                // lines. With writes enabled, bytes past the end of the part are dropped without a
                // line.
                if (!flash_writes_) {
                    log_.push_back("flash write " + spi_hex(static_cast<uint32_t>(at), 6) + " ignored: writes disabled");
                } else if (at < flash_.size()) {
                    flash_.write(static_cast<uint32_t>(at), static_cast<uint8_t>(value >> (8 * i)));
                }
            }
            return;
        }
        if (static_cast<int>(index) == csr_index_ && size == 4) {
            if (PacketBuffer *pb = window(offset)) return pb->write(fifo_index(offset), value);
        }
        RegisterModel::bar_write(index, offset, size, value);
    }

    // One dword is claimed, so the two accessors below can ignore their index. The value is plain
    // storage that starts at 0 and that a global reset does not touch.
    std::vector<unsigned> config_dwords() const override { return {CONFIG_DWORD}; }
    uint32_t config_dword_read(unsigned) override { return config_; }
    void config_dword_write(unsigned, uint32_t value) override { config_ = value; }

private:
    // Worked out afresh on each call, so STATUS, XPCSS and the ring engine follow a wire that is
    // connected or disconnected later.
    bool link_up() const { return plug_ || (wire_ != nullptr && wire_->connected()); }

    // Each window is 4 KB: 0x5000-0x5FFF shows the receive buffer and 0x6000-0x6FFF the transmit
    // buffer. Null means the offset is an ordinary register.
    PacketBuffer *window(uint64_t offset) {
        if (offset >= R::RX_FIFO_WINDOW && offset < R::RX_FIFO_WINDOW + 0x1000) return &rx_fifo_;
        if (offset >= R::TX_FIFO_WINDOW && offset < R::TX_FIFO_WINDOW + 0x1000) return &tx_fifo_;
        return nullptr;
    }
    // Turns a window offset into a dword index by adding the page held in the select register.
    // Receive select 0x3F000 with offset 0x5010 gives 0x3F010 / 4 = 0xFC04. Only offsets that
    // window() accepted may be passed, since anything below the transmit window is taken as
    // receive.
    uint32_t fifo_index(uint64_t offset) {
        RegisterFile &regs = bar(static_cast<unsigned>(csr_index_));
        const bool rx = offset < R::TX_FIFO_WINDOW;
        const uint32_t select = regs.peek(rx ? R::RX_FIFO_SELECT : R::TX_FIFO_SELECT);
        return (select + static_cast<uint32_t>(offset & 0xFFF)) / 4;
    }

    // EECTL is spared so that its stored pin levels still agree with what the EEPROM last saw. The
    // reset covers registers only: the flash write switch, the configuration dword and the packet
    // buffers keep their state.
    void global_reset(RegisterFile &regs) {
        log_.push_back("global reset");
        regs.reset_where([](uint32_t offset) { return offset != R::EECTL; });
    }

    // Loads receive address 0 from the first three EEPROM words. Words 0x2211, 0x4433 and 0x6655
    // give 0x44332211 at 0x180 and 0x80006655 at 0x184, where bit 31 marks the entry valid.
    void ee_reset(RegisterFile &regs) {
        log_.push_back("ee reset");
        const uint32_t low = eeprom_.word(0) | static_cast<uint32_t>(eeprom_.word(1)) << 16;
        regs.poke(0x180, low);
        regs.poke(0x184, eeprom_.word(2) | 0x80000000u);
    }

    void build(RegisterFile &regs) {
        regs.add({.offset = R::CTRL0, .name = "CTRL0", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      // Returns first because the reset also clears CTRL0, so a link reset asked
                      // for in the same write is neither handled nor logged.
                      if (after & R::GLOBAL_RESET) return global_reset(file);
                      if (after & R::LINK_RESET) {
                          file.clear_bits(R::CTRL0, R::LINK_RESET);
                          // Logged once in the model's life. Neither a global reset nor clearing
                          // the log arms the line again.
                          if (!link_reset_logged_) log_.push_back("link reset");
                          link_reset_logged_ = true;
                      }
                  }});
        regs.add({.offset = R::CTRL1, .name = "CTRL1", .writable = 0xFFFFFFFF, .self_clearing = R::EE_RESET,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t) { ee_reset(file); }});
        regs.add({.offset = R::STATUS, .name = "STATUS", .on_read = [this](RegisterFile &, uint32_t) {
                      return (link_up() ? STATUS_LINK : 0u) | bus_bits_;
                  }});
        regs.add({.offset = R::EECTL, .name = "EECTL", .writable = SK | CS | DI | FLASH_ENABLE | FLASH_DISABLE,
                  .on_read = [this](RegisterFile &, uint32_t value) {
                      // The data-out bit comes from the EEPROM at the moment of the read, never
                      // from the stored value.
                      return (value & ~DO) | (eeprom_.data_out() ? DO : 0u);
                  },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      if (after & FLASH_ENABLE) flash_writes_ = true;
                      // Tested after the enable bit, so a write with both bits set leaves flash
                      // writes disabled. A write with neither bit keeps the earlier choice.
                      if (after & FLASH_DISABLE) flash_writes_ = false;
                      // Only the pin levels are stored. The two flash bits act as commands and
                      // read back as 0.
                      file.poke(R::EECTL, after & (SK | CS | DI));
                      eeprom_.pins((after & CS) != 0, (after & SK) != 0, (after & DI) != 0);
                  }});
        regs.add({.offset = R::MFS, .name = "MFS", .writable = 0xFFFF0000});
        irq_.add_to(regs, {.cause = 0x80, .cause_set = 0x88, .mask_set = 0x90, .mask_clear = 0x98});
        regs.add({.offset = R::RCTL, .name = "RCTL", .writable = 0xFFFFFFFF});
        regs.add({.offset = 0x108, .name = "FCRTL", .writable = 0x8000FFF8});
        regs.add({.offset = 0x110, .name = "FCRTH", .writable = 0x0000FFF8});
        regs.add({.offset = 0x138, .name = "RDTR", .writable = 0x0000FFFF});
        // Six dwords make three low/high pairs, which must match the receive_addresses count given
        // to the ring engine.
        for (uint32_t i = 0; i < 6; ++i) regs.add({.offset = 0x180 + 4 * i, .name = "RA", .writable = 0xFFFFFFFF});
        // The first 128 dwords end at 0x3FC, so the second table starts at 0x400, the offset
        // make_rings hands over as vfta.
        for (uint32_t i = 0; i < 256; ++i) regs.add({.offset = 0x200 + 4 * i, .name = i < 128 ? "MTA" : "VFTA",
                                                    .writable = 0xFFFFFFFF});
        regs.add({.offset = R::TCTL, .name = "TCTL", .writable = 0xFFFFFFFF});
        regs.add({.offset = 0x628, .name = "TIDV", .writable = 0x0000FFFF});
        regs.add({.offset = 0x640, .name = "PAP", .writable = 0x0000FFFF});
        // With the "lane_unaligned" fault the alignment bit stays clear while STATUS still reports
        // the link.
        regs.add({.offset = R::XPCSS, .name = "XPCSS", .on_read = [this](RegisterFile &, uint32_t) {
                      return link_up() && !lane_unaligned_ ? XPCSS_ALIGNED : 0u;
                  }});
        regs.add({.offset = R::MDIRW, .name = "MDIRW", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &file, uint32_t) { return mdio_.read_command(file.clock().now_ns()); },
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                      // The constant true stands where the m402 model passes whether the port
                      // holds its PHY semaphore; this model has no such semaphore.
                      mdio_.write_command(after, file.clock().now_ns(), true, log_);
                  }});
        regs.add({.offset = R::MDIO_DATA, .name = "MDIO_DATA", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return mdio_.read_data(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { mdio_.write_data(after); }});
        regs.add({.offset = R::MACLB, .name = "MACLB", .writable = 0xFFFFFFFF});
        // The mask leaves whole 4 KB pages, and the highest one ends exactly at the end of the
        // buffer: (0x3F000 + 0xFFC) / 4 = 0xFFFF, the last dword of 256 KB. The transmit mask
        // below does the same for 32 KB.
        regs.add({.offset = R::RX_FIFO_SELECT, .name = "RXFIFOSEL", .writable = 0x3F000});
        regs.add({.offset = R::TX_FIFO_SELECT, .name = "TXFIFOSEL", .writable = 0x7000});
        // The statistics: every register of the layout clears on read.
        for (uint32_t offset = 0x2000; offset <= 0x21DC; offset += 4) {
            regs.add({.offset = offset, .name = "STAT", .clear_on_read = 0xFFFFFFFF});
        }
        make_rings(regs);
    }

    void make_rings(RegisterFile &regs) {
        RingEngine::QueueMap map;
        map.queues = 1;
        map.rx_base = [](unsigned) { return 0x118u; };
        map.tx_base = [](unsigned) { return 0x608u; };
        // Offsets from each ring's base. Receive thus has its length at 0x120, head at 0x128 and
        // tail at 0x130; transmit has them at 0x610, 0x618 and 0x620. The fixed offsets further
        // down rely on this.
        map.base_low = 0x0, map.base_high = 0x4, map.length = 0x8, map.head = 0x10, map.tail = 0x18;
        map.srrctl = SPARE + 0x0C, map.control = SPARE, map.head_wb_low = SPARE + 0x4, map.head_wb_high = SPARE + 0x8;
        map.srrctl_reset = 16;  // 16 KB buffers, legacy descriptors
        RingEngine::Registers registers;
        registers.ctrl = SPARE_FILTERS, registers.rctl = R::RCTL, registers.tctl = R::TCTL;
        registers.rxcsum = SPARE_FILTERS + 0x10, registers.mrqc = SPARE_FILTERS + 0x14;
        registers.mta = 0x200, registers.vfta = 0x400;
        registers.reta = SPARE_FILTERS + 0x100, registers.rss_key = SPARE_FILTERS + 0x200;
        registers.tuple_control = SPARE_FILTERS + 0x300, registers.tuple_port = SPARE_FILTERS + 0x400;
        registers.ethertype = SPARE_FILTERS + 0x500;
        registers.receive_addresses = 3;
        registers.receive_address_low = [](unsigned i) { return 0x180u + 8 * i; };
        registers.tpt = TX_TOTAL, registers.tpr = RX_TOTAL, registers.crcerrs = CRC_ERRORS;
        registers.algnerrc = ALIGN_ERRORS, registers.mpc = MISSED;
        RingEngine::Hooks hooks;
        hooks.link_up = [this] { return link_up(); };
        hooks.mac_loopback = [this, &regs] { return (regs.peek(R::CTRL0) & R::MAC_LOOPBACK) != 0; };
        hooks.to_wire = [this](const Frame &frame) { wire_->send(frame); };
        RingEngine::Faults faults;
        RingEngine::Formats formats{.extended = false, .advanced = false, .always_fcs = true};
        rings_ = std::make_unique<RingEngine>(map, formats, registers, hooks, faults, log_);
        rings_->install(regs);
        // The queue runs whenever its unit does: its control register is the engine's, held enabled.
        for (const uint32_t control : {0x118u + SPARE, 0x608u + SPARE}) {
            // Both steps are needed: the new reset value keeps the queue enabled through a global
            // reset, and the poke below enables it now. The registers exist only once install has
            // run.
            regs.find(control)->reset = map.enable;
            regs.poke(control, map.enable);
        }
        // The ring registers as wide as the hardware's.
        regs.find(0x118)->writable = 0xFFFFFFF0;
        // The base loses its low four bits, which keeps rings on 16-byte boundaries. The length
        // masks below allow steps of 128 bytes, or eight 16-byte descriptors.
        regs.find(0x608)->writable = 0xFFFFFFF0;
        regs.find(0x120)->writable = 0x000FFF80;
        regs.find(0x610)->writable = 0x000FFF80;
        // A tail written while its unit is off (the register test) moves no frame and is checked by no rule.
        for (const auto &[tail, control] : {std::pair{0x130u, R::RCTL}, std::pair{0x620u, R::TCTL}}) {
            Register *reg = regs.find(tail);
            // The engine's handler is copied before it is replaced, so the wrapper can still call
            // it.
            auto engine = reg->on_write;
            const uint32_t unit = control;
            reg->on_write = [engine, unit](RegisterFile &file, uint32_t before, uint32_t after) {
                // Bit 1 is the unit's enable in both RCTL and TCTL. A tail written while it is
                // clear stays in the register, and this handler does not replay it when the unit
                // is enabled later.
                if (file.peek(unit) & 0x2) engine(file, before, after);
            };
        }
        rings_->subscribe([this, &regs](const RingEngine::FrameEvent &e) {
            if (e.kind == RingEngine::FrameEvent::Kind::Sent) {
                add64(regs, TX_BYTES, e.wire_length);
            } else if (e.kind == RingEngine::FrameEvent::Kind::Received) {
                regs.poke(RX_GOOD, regs.peek(RX_GOOD) + 1);
                add64(regs, RX_BYTES, e.wire_length);
            }
        });
        // Attached last, so the ring engine already exists when the first frame arrives.
        if (wire_ != nullptr) wire_->attach([this](Frame frame, bool bad_fcs) { rings_->receive(std::move(frame), bad_fcs); });
    }

    // Treats two neighbouring registers as one 64-bit count, so a carry reaches the high half:
    // 0xFFFFFFF0 + 0x40 leaves 0x30 in the low register and adds 1 to the high one. Each half
    // clears on its own read.
    static void add64(RegisterFile &regs, uint32_t low, uint64_t amount) {
        const uint64_t value = (static_cast<uint64_t>(regs.peek(low + 4)) << 32 | regs.peek(low)) + amount;
        regs.poke(low, static_cast<uint32_t>(value));
        regs.poke(low + 4, static_cast<uint32_t>(value >> 32));
    }

public:
    // Valid only after attach_bars has found a memory BAR and built the rings.
    RingEngine &rings() { return *rings_; }
    MicrowireEeprom eeprom_;
    ParallelFlash flash_;

private:
    Clause45Phy phy_;
    MdioBus mdio_;
    InterruptBlock irq_;
    PacketBuffer rx_fifo_, tx_fifo_;
    std::unique_ptr<RingEngine> rings_;
    Wire *wire_ = nullptr;
    bool plug_ = false, lane_unaligned_ = false, flash_writes_ = false, link_reset_logged_ = false;
    uint32_t bus_bits_ = 0, config_ = 0;
    // -1 means the function has no such BAR, and no real BAR index compares equal to it.
    int csr_index_ = -1, io_index_ = -1, flash_index_ = -1;
};

M301Model &model_at(const std::string &location) { return device_as<M301Model>(location, "an m301"); }

}  // namespace

// Returns a copy, so clearing the log later does not change what the caller holds.
std::vector<std::string> m301_log(const std::string &location) { return model_at(location).log_; }
void m301_clear_log(const std::string &location) { model_at(location).log_.clear(); }
std::vector<std::string> m301_log_problems(const std::string &location) {
    return violations_in(model_at(location).log_);
}

RingEngine &m301_rings(const std::string &location) { return model_at(location).rings(); }

// Names every fault switch the machine file may set for this card. The three added by hand must be
// spelled as the constructor reads them.
ModelDefinition m301_model() {
    ModelDefinition definition;
    definition.name = "m301";
    definition.needs_nvm = true;
    definition.faults = microwire_fault_switches();
    for (const FaultSwitch &fault : parallel_fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : InterruptBlock::fault_switches()) definition.faults.push_back(fault);
    for (const FaultSwitch &fault : PacketBuffer::fault_switches()) definition.faults.push_back(fault);
    definition.faults.push_back({"mdio_stuck", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"lane_unaligned", FaultSwitch::Kind::Bool});
    definition.faults.push_back({"bus_status", FaultSwitch::Kind::Int, 0, 0xFFFF});
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        // Null is ruled out first because the size check below dereferences the image.
        if (nvm == nullptr) throw MachineError(function.location + ": the m301 model needs an \"nvm\" image");
        if (nvm->size_words() != 64) {
            throw MachineError(function.location + ": nvm: an m301 EEPROM holds 64 words, not " +
                               std::to_string(nvm->size_words()));
        }
        return std::make_unique<M301Model>(platform.clock, function, std::move(nvm));
    };
    return definition;
}

}  // namespace sim
