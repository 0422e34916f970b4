// Device models as register files: what a simulated PCI function answers in its BARs.
//
// A model is a small table of 32-bit registers, each with a reset value and per-bit behaviour, plus hooks
// (callbacks on read and write) that give it side effects on the virtual clock. Most models are written as
// data:
//
//     RegisterModel &model = ...;
//     RegisterFile &regs = model.bar(0);
//     regs.add({.offset = 0x0, .name = "CTRL", .writable = 0xFFFFFFFF});
//     regs.add({.offset = 0x8, .name = "STATUS"});                           // read-only
//     regs.add({.offset = 0xC, .name = "EVENTS", .write_1_to_clear = 0xFF});
//     regs.add({.offset = 0x10, .name = "CAUSE", .clear_on_read = 0xFFFFFFFF});
//     regs.add({.offset = 0x4, .name = "COMMAND", .writable = 1,
//               .on_write = [&](RegisterFile &file, uint32_t before, uint32_t after) { ... }});
//
// Accesses are of 1, 2 or 4 bytes at any offset: a narrower access reads or writes only its bytes of the
// register that holds it (offset & ~3); bits outside the accessed bytes keep their value and behaviour.
// Offsets without a register read 0 and drop writes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device_model.h"

namespace sim {

class Clock;
class RegisterFile;

struct Register {
    uint32_t offset = 0;
    std::string name{};
    uint32_t reset = 0;             // value after reset
    uint32_t writable = 0;          // bits a write stores; the others are read-only
    uint32_t write_1_to_clear = 0;  // bits a written 1 clears (a written 0 keeps)
    uint32_t clear_on_read = 0;     // bits a read returns and then clears
    uint32_t self_clearing = 0;     // writable bits that clear by themselves `self_clear_ns` after a 1 is written
    uint64_t self_clear_ns = 0;
    // Called on a read before the value is returned; returns the value the read sees (and keeps). Null: the
    // stored value.
    std::function<uint32_t(RegisterFile &file, uint32_t value)> on_read = nullptr;
    // Called after a write has been applied, with the value before and after it.
    std::function<void(RegisterFile &file, uint32_t before, uint32_t after)> on_write = nullptr;
};

// The registers of one BAR.
class RegisterFile {
public:
    explicit RegisterFile(Clock &clock) : clock_(clock) {}
    RegisterFile(const RegisterFile &) = delete;
    RegisterFile &operator=(const RegisterFile &) = delete;

    // Adds a register (at a 4-byte aligned offset; a second register at the same offset replaces the first).
    Register &add(Register definition);
    // The register at `offset` (aligned down to 4), or null.
    Register *find(uint32_t offset);
    const Register *find(uint32_t offset) const;

    // Accesses as the device sees them from the bus: behaviours and hooks apply. Inline for the common case (a
    // whole aligned dword; a read without a hook, a write that starts no self-clearing and meets no stuck bits).
    uint32_t read(uint32_t offset, unsigned size) {
        Entry *found = entry(offset);
        if (found == nullptr) return 0;
        const Register &definition = *found->definition;
        if (definition.on_read || size != 4 || (offset & 3) != 0 || found->watched) return read_slow(offset, size);
        const uint32_t value = found->value;
        ++found->reads;
        found->value &= ~definition.clear_on_read;
        return value;
    }
    void write(uint32_t offset, unsigned size, uint32_t value) {
        Entry *found = entry(offset);
        if (found == nullptr) return;
        const Register &definition = *found->definition;
        if (size != 4 || (offset & 3) != 0 || !stuck_.empty() || (value & definition.self_clearing & definition.writable))
            return write_slow(offset, size, value);
        const uint32_t before = found->value;
        found->value = ((before & ~definition.writable) | (value & definition.writable)) & ~(value & definition.write_1_to_clear);
        if (found->watched) ++watched_changes_;
        if (definition.on_write) {
            const HookScope running(*this);  // the hook may replace the register: its definition outlives the call
            definition.on_write(*this, before, found->value);
        }
    }

    // The stored value of a register, without side effects (0 when there is none).
    uint32_t peek(uint32_t offset) const {
        const Entry *found = entry(offset);
        return found == nullptr ? 0 : found->value;
    }
    // Stores a register's value as the device itself does (no masks, no hooks): status bits a model sets.
    void poke(uint32_t offset, uint32_t value) {
        if (Entry *found = entry(offset)) {
            found->value = value;
            if (found->watched) ++watched_changes_;
        }
    }
    // Where the register at `offset` keeps its stored value (stable while the file lives: registers never move),
    // or null: for a value the device itself updates often.
    uint32_t *stored_value(uint32_t offset) {
        Entry *found = entry(offset);
        return found == nullptr ? nullptr : &found->value;
    }
    void set_bits(uint32_t offset, uint32_t bits) { poke(offset, peek(offset) | bits); }
    void clear_bits(uint32_t offset, uint32_t bits) { poke(offset, peek(offset) & ~bits); }
    // Every register back to its reset value; pending self-clearing events are dropped.
    void reset();
    // The registers for which `which(offset)` holds back to their reset values, without hooks.
    void reset_where(const std::function<bool(uint32_t offset)> &which);
    // How often the bus has read the register at `offset` (aligned down to 4).
    uint64_t read_count(uint32_t offset) const;
    // Bits of the register at `offset` that writes from the bus never change (the "stuck_bit" fault).
    void stick(uint32_t offset, uint32_t bits);

    Clock &clock() { return clock_; }
    size_t size() const { return registers_.size(); }

    // ---- watched registers: a model that keeps a summary of some registers (filters all off, say) marks them
    // watched and keeps the count of changes its summary was made at. The count moves whenever a watched register
    // may have changed: a bus access, a poke, a reset, any add (a value written through stored_value() is not
    // seen: keep watched registers out of such hands). False: no register at `offset`.
    bool watch(uint32_t offset) {
        Entry *found = entry(offset);
        if (found != nullptr) found->watched = true;
        return found != nullptr;
    }
    uint64_t watched_changes() const { return watched_changes_; }

private:
    struct Entry {
        // Held apart so that an add replacing the register while one of its hooks runs can keep the running hook
        // alive until it returns (`retired_`).
        std::unique_ptr<Register> definition;
        uint32_t value = 0;
        uint64_t reads = 0;
        bool watched = false;
    };
    // Hooks running now, and the definitions replaced while they ran (dropped when the last hook returns).
    struct HookScope {
        explicit HookScope(RegisterFile &file) : file_(file) { ++file_.hooks_running_; }
        ~HookScope() {
            if (--file_.hooks_running_ == 0 && !file_.retired_.empty()) file_.retired_.clear();
        }
        HookScope(const HookScope &) = delete;
        HookScope &operator=(const HookScope &) = delete;
        RegisterFile &file_;
    };
    unsigned hooks_running_ = 0;
    uint64_t watched_changes_ = 0;
    std::vector<std::unique_ptr<Register>> retired_;
    Entry *entry(uint32_t offset) {
        const uint32_t dword = offset >> 2;
        return dword < direct_.size() ? direct_[dword] : far_entry(offset);
    }
    const Entry *entry(uint32_t offset) const { return const_cast<RegisterFile *>(this)->entry(offset); }
    Entry *far_entry(uint32_t offset);
    uint32_t read_slow(uint32_t offset, unsigned size);
    void write_slow(uint32_t offset, unsigned size, uint32_t value);

    Clock &clock_;
    // Every register, at a stable address, in the order the model added them (a reset walks them all).
    std::vector<std::unique_ptr<Entry>> registers_;
    // The registers above the direct ones by offset: a card builds thousands of registers, so an add is never
    // more than a lookup and an append.
    std::unordered_map<uint32_t, Entry *> far_;
    // The registers of the first kDirectDwords dwords by dword index (null: none there): a driver reaches its
    // card's registers millions of times, and a card's register map lies low but for a few far windows.
    static constexpr uint32_t kDirectDwords = 1u << 18;
    std::vector<Entry *> direct_;
    // Registers above those found lately, by the low bits of their dword index. Entries never move or go away
    // (an add at a taken offset replaces the definition in place), so nothing ever clears it.
    struct Recent {
        uint32_t offset = kNoOffset;
        Entry *entry = nullptr;
    };
    static constexpr uint32_t kNoOffset = 0xFFFFFFFFu;  // never a register's (dword-aligned) offset
    static constexpr size_t kRecentSlots = 256;
    std::array<Recent, kRecentSlots> recent_{};
    // ---- stuck bits: (offset, bits), few or none
    std::vector<std::pair<uint32_t, uint32_t>> stuck_;
    uint32_t stuck_bits(uint32_t offset) const;
    // ---- end of stuck bits
};

// A device made of one register file per BAR (created on first use).
class RegisterModel : public PciDevice {
public:
    RegisterModel(Clock &clock, const FunctionConfig &function) : PciDevice(function), clock_(clock) {}

    RegisterFile &bar(unsigned index);
    // The register file of BAR `index`, or null when the model gave that BAR none.
    RegisterFile *find_bar(unsigned index) const { return index < 6 ? files_[index].get() : nullptr; }

    // Inline: a card that adds its own windows calls these for every other access of a driver.
    uint32_t bar_read(unsigned index, uint64_t offset, unsigned size) override {
        RegisterFile *file = find_bar(index);
        return file == nullptr || offset > UINT32_MAX ? 0 : file->read(static_cast<uint32_t>(offset), size);
    }
    void bar_write(unsigned index, uint64_t offset, unsigned size, uint32_t value) override {
        RegisterFile *file = find_bar(index);
        if (file != nullptr && offset <= UINT32_MAX) file->write(static_cast<uint32_t>(offset), size, value);
    }
    uint32_t bar_peek(unsigned bar, uint64_t offset) const override;
    void power_reset() override;

    Clock &clock() { return clock_; }

private:
    Clock &clock_;
    std::unique_ptr<RegisterFile> files_[6];
};

// An I/O BAR's address/data port pair: a write of port offset 0 selects a register of `target` (offsets of
// `address_mask`), and port offset 4 reads or writes it as a 32-bit access from the bus.
void add_port_window(RegisterFile &ports, RegisterFile &target, uint32_t address_mask);

// The device models of this file, added to the registry by builtin_models() in models.cpp.
ModelDefinition selftest_model();

}  // namespace sim
