/*
 * Simulates a PCI function whose first memory BAR holds registers below R::WINDOW and
 * packet-buffer memory from there to the BAR's end. RegTestModel sorts each BAR access by offset:
 * window accesses go to the packet buffer, the others to RegisterModel. The registers exist only
 * after attach_bars has found the memory BAR. The packet buffer, the interrupt block and the
 * model's own write check are all given one log, which the accessors at the end expose by function
 * location.
 */
#include "regtest.h"

#include <memory>
#include <stdexcept>

#include "clock.h"
#include "device.h"
#include "interrupts.h"
#include "packet_buffer.h"
#include "pci.h"
#include "platform.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

using R = RegTest;

class RegTestModel : public RegisterModel {
public:
    RegTestModel(Clock &clock, const FunctionConfig &function)
        : RegisterModel(clock, function),
          buffer_(static_cast<uint32_t>(fault_int(function, "pb_bytes", R::PB_BYTES)), log_),
          irq_(function.location, log_) {
        buffer_.gather(function);
        irq_.gather(function);
    }

    // Until this runs, or when there is no memory BAR, bar_size_ stays 0, so in_window is false
    // for every offset.
    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) {
            bar_index_ = memory->index;
            bar_size_ = memory->size;
            build(bar(memory->index));
        }
    }

    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        if (in_window(index, offset)) {
            const uint32_t value = buffer_.read(static_cast<uint32_t>((offset - R::WINDOW) / 4));
            // A narrower read is cut from its dword: 2 bytes at WINDOW + 6 take dword 1, shift it
            // right by 16 and mask with 0xFFFF. Size 4 returns early because shifting a 32-bit 1
            // by 32 is undefined.
            return size == 4 ? value : (value >> (8 * (offset & 3))) & ((1u << (8 * size)) - 1);
        }
        return RegisterModel::bar_read(index, offset, size);
    }

    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        if (in_window(index, offset)) {
            // The buffer takes whole aligned dwords only; another write leaves a log line and
            // changes nothing.
            if (size != 4 || (offset & 3) != 0) {
                log_.push_back("violation pb access of " + std::to_string(size) + " bytes");
                return;
            }
            buffer_.write(static_cast<uint32_t>((offset - R::WINDOW) / 4), value);
            return;
        }
        RegisterModel::bar_write(index, offset, size, value);
    }

    // Declared before buffer_ and irq_, whose constructors receive it: members are initialised in
    // declaration order.
    std::vector<std::string> log_;
    PacketBuffer buffer_;
    InterruptBlock irq_;

private:
    bool in_window(unsigned index, uint64_t offset) const {
        return index == bar_index_ && offset >= R::WINDOW && offset < bar_size_;
    }

    void build(RegisterFile &regs) {
        regs.add({.offset = R::ID, .name = "ID", .reset = R::ID_VALUE});
        regs.add({.offset = R::CTRL, .name = "CTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = R::STATUS, .name = "STATUS", .reset = 0x1});
        regs.add({.offset = R::SCRATCH, .name = "SCRATCH", .writable = 0xFFFFFFFF});
        // Writing 0x12345678 here leaves 0xA5A55678.
        regs.add({.offset = R::HALFMASK, .name = "HALFMASK", .reset = 0xA5A50000, .writable = 0x0000FFFF});
        regs.add({.offset = R::ROLOW, .name = "ROLOW", .reset = 0x5A, .writable = 0xFFFFFF00});
        // Taken from the buffer itself, so a pb_bytes setting shows up in the register too.
        regs.add({.offset = R::PBSIZE, .name = "PBSIZE", .reset = buffer_.size_bytes()});
        for (uint32_t i = 0; i < R::RUN_COUNT; ++i) {
            regs.add({.offset = R::RUN + 4 * i, .name = "RUN" + std::to_string(i), .writable = 0xFFFFFFFF});
        }
        irq_.add_to(regs, {.cause = R::ICR, .cause_set = R::ICS, .mask_set = R::IMS, .mask_clear = R::IMC});
    }

    unsigned bar_index_ = 0;
    uint64_t bar_size_ = 0;
};

RegTestModel &model_at(const std::string &location) { return device_as<RegTestModel>(location, "a regtest"); }

}  // namespace

// The log is returned as a copy, while the two accessors below give references to the live parts.
std::vector<std::string> regtest_log(const std::string &location) { return model_at(location).log_; }
PacketBuffer &regtest_packet_buffer(const std::string &location) { return model_at(location).buffer_; }
InterruptBlock &regtest_interrupts(const std::string &location) { return model_at(location).irq_; }

ModelDefinition regtest_model() {
    ModelDefinition definition;
    definition.name = "regtest";
    definition.faults = InterruptBlock::fault_switches();
    for (const FaultSwitch &fault : PacketBuffer::fault_switches()) definition.faults.push_back(fault);
    // The constructor looks this switch up by the same name and falls back to the same default.
    definition.faults.push_back({"pb_bytes", FaultSwitch::Kind::Int, 0, R::PB_BYTES});
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        return std::make_unique<RegTestModel>(platform.clock, function);
    };
    return definition;
}

}  // namespace sim
