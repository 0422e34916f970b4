/*
 * Keeps the registers behind a device's BARs and applies their access rules. A read or write finds
 * the entry by dword, in a direct table for low offsets or a map with a small cache for far ones,
 * then applies the masks for the bytes touched and runs the register's hook. RegisterModel creates
 * a register file for a BAR on first use, and add_port_window() lets one file reach another
 * through an address and data pair. The self-test model builds on these: a command starts a timed
 * run on the clock, whose completion sets status and event bits.
 */
#include "device.h"

#include <algorithm>
#include <stdexcept>

#include "clock.h"
#include "platform.h"

namespace sim {

namespace {

// The bits of the register that an access of `size` bytes at `offset` touches, and the shift of its value.
uint32_t lane_mask(uint32_t offset, unsigned size) {
    // Offset 6 with size 2 gives 0xFFFF << 16 = 0xFFFF0000. Size 4 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    uint32_t bits = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
    return bits << ((offset & 3) * 8);
}

}  // namespace

// Adding at an offset already taken replaces the definition and sets the value to the new reset,
// but keeps the entry itself, so pointers to it in the lookup tables stay valid and its read count
// goes on.
Register &RegisterFile::add(Register definition) {
    definition.offset &= ~3u;
    ++watched_changes_;  // a watched register may be the one replaced
    const uint32_t dword = definition.offset >> 2;
    Entry *existing = dword < kDirectDwords ? (dword < direct_.size() ? direct_[dword] : nullptr)
                                            : far_entry(definition.offset);
    const uint32_t value = definition.reset;
    if (existing != nullptr) {
        if (hooks_running_ != 0) {
            // A hook of this register may be the one running: its definition lives on until the hooks return.
            retired_.push_back(std::move(existing->definition));
            existing->definition = std::make_unique<Register>(std::move(definition));
        } else {
            *existing->definition = std::move(definition);
        }
        existing->value = value;
        return *existing->definition;
    }
    // Entries are allocated one by one, so the raw pointers in direct_ and far_ survive the growth
    // of registers_.
    Entry *added =
        registers_.emplace_back(std::make_unique<Entry>(Entry{std::make_unique<Register>(std::move(definition)), value}))
            .get();
    if (dword < kDirectDwords) {
        if (dword >= direct_.size()) direct_.resize(dword + 1, nullptr);
        direct_[dword] = added;
    } else {
        far_.emplace(added->definition->offset, added);
    }
    return *added->definition;
}

RegisterFile::Entry *RegisterFile::far_entry(uint32_t offset) {
    if ((offset >> 2) < kDirectDwords) return nullptr;  // below the far registers: none where the table ends
    offset &= ~3u;
    // A slot remembers the last far register found through it. A miss is not stored, so a register
    // added later is still found.
    Recent &slot = recent_[(offset >> 2) % kRecentSlots];
    if (slot.offset == offset) return slot.entry;
    const auto found = far_.find(offset);
    if (found == far_.end()) return nullptr;
    slot = Recent{offset, found->second};
    return found->second;
}

Register *RegisterFile::find(uint32_t offset) {
    Entry *found = entry(offset);
    return found == nullptr ? nullptr : found->definition.get();
}

const Register *RegisterFile::find(uint32_t offset) const {
    const Entry *found = entry(offset);
    return found == nullptr ? nullptr : found->definition.get();
}

uint32_t RegisterFile::read_slow(uint32_t offset, unsigned size) {
    Entry *found = entry(offset);
    if (found == nullptr) return 0;
    uint32_t value = found->value;
    // The hook gets and returns the whole register, whatever the access size, and its result
    // becomes the stored value, replacing what the hook itself may have set there.
    if (const Register &definition = *found->definition; definition.on_read) {
        const HookScope running(*this);
        value = definition.on_read(*this, value);
        found = entry(offset);  // the hook may have added registers
        found->value = value;
    }
    uint32_t lanes = lane_mask(offset, size);
    ++found->reads;
    // Clearing comes after the value was taken, so the reader still gets the bits. A one-byte read
    // at offset 1 can clear only bits 15:8.
    found->value &= ~(found->definition->clear_on_read & lanes);
    if (found->watched) ++watched_changes_;
    return (value & lanes) >> ((offset & 3) * 8);
}

void RegisterFile::write_slow(uint32_t offset, unsigned size, uint32_t value) {
    Entry *found = entry(offset);
    if (found == nullptr) return;
    uint32_t lanes = lane_mask(offset, size);
    uint32_t incoming = (value << ((offset & 3) * 8)) & lanes;
    uint32_t before = found->value;
    const Register &definition = *found->definition;
    uint32_t after = before;
    // Bits outside the touched bytes or the writable mask keep their old value. Ones written to
    // write-1-to-clear bits then clear them: 0x0F written with 0x03 becomes 0x0C.
    after = (after & ~(definition.writable & lanes)) | (incoming & definition.writable);
    after &= ~(incoming & definition.write_1_to_clear);
    if (!stuck_.empty()) {  // ---- stuck bits
        const uint32_t stuck = stuck_bits(definition.offset);
        // Takes the stuck bits from the old value after both rules above, so neither can change
        // them.
        after = (after & ~stuck) | (before & stuck);
    }
    found->value = after;
    // With a delay, the write hook below still sees the self-clearing bits set; without one they
    // are gone before it runs.
    uint32_t started = incoming & definition.self_clearing & definition.writable;
    if (started != 0 && definition.self_clear_ns != 0) {
        uint32_t aligned = definition.offset;
        // Captures the offset, not the definition, which may be replaced before the event fires.
        clock_.schedule_in(definition.self_clear_ns, [this, aligned, started] { clear_bits(aligned, started); });
    } else if (started != 0) {
        found->value &= ~started;
    }
    if (found->watched) ++watched_changes_;
    if (definition.on_write) {
        const HookScope running(*this);  // the hook may replace the register: its definition outlives the call
        definition.on_write(*this, before, found->value);
    }
}

// Restores values only: definitions, read counts and stuck bits stay, and no hook runs.
void RegisterFile::reset() {
    ++watched_changes_;
    for (const std::unique_ptr<Entry> &entry : registers_) entry->value = entry->definition->reset;
}

void RegisterFile::reset_where(const std::function<bool(uint32_t offset)> &which) {
    ++watched_changes_;
    for (const std::unique_ptr<Entry> &entry : registers_) {
        if (which(entry->definition->offset)) entry->value = entry->definition->reset;
    }
}

uint64_t RegisterFile::read_count(uint32_t offset) const {
    const Entry *found = entry(offset);
    return found == nullptr ? 0 : found->reads;
}

// ---- stuck bits
void RegisterFile::stick(uint32_t offset, uint32_t bits) { stuck_.emplace_back(offset & ~3u, bits); }

// Expects a dword-aligned offset, as stick() stores them. Masks from repeated stick() calls for
// one register add up.
uint32_t RegisterFile::stuck_bits(uint32_t offset) const {
    uint32_t bits = 0;
    for (const auto &[at, mask] : stuck_) {
        if (at == offset) bits |= mask;
    }
    return bits;
}
// ---- end of stuck bits

void add_port_window(RegisterFile &ports, RegisterFile &target, uint32_t address_mask) {
    // The mask limits what can be reached: 0x0001FFFC allows dword-aligned offsets below 0x20000.
    // The data hooks hold a reference to the target, which must outlive their use.
    ports.add({.offset = 0x0, .name = "IOADDR", .writable = address_mask});
    ports.add({.offset = 0x4,
               .name = "IODATA",
               .writable = 0xFFFFFFFF,
               .on_read = [&target](RegisterFile &file, uint32_t) { return target.read(file.peek(0x0), 4); },
               .on_write = [&target](RegisterFile &file, uint32_t, uint32_t after) {
                   target.write(file.peek(0x0), 4, after);
               }});
}

RegisterFile &RegisterModel::bar(unsigned index) {
    if (index >= 6) throw std::out_of_range("BAR index " + std::to_string(index));
    // Stuck bits are applied only here, at creation, so the first memory BAR must be known before
    // its file is first asked for.
    if (files_[index] == nullptr) {
        files_[index] = std::make_unique<RegisterFile>(clock_);
        // ---- stuck bits: the function's "stuck_bit" faults act in its first memory BAR
        const BarInfo *memory = first_memory_bar();
        if (memory != nullptr && memory->index == index) {
            for (const auto &[offset, bits] : function().stuck_bits) files_[index]->stick(offset, bits);
        }
        // ---- end of stuck bits
    }
    return *files_[index];
}

uint32_t RegisterModel::bar_peek(unsigned index, uint64_t offset) const {
    RegisterFile *file = find_bar(index);
    // A BAR without a file gives 0, and so does an offset beyond 32 bits, which the cast would
    // otherwise wrap to a low register.
    return file == nullptr || offset > UINT32_MAX ? 0 : file->peek(static_cast<uint32_t>(offset));
}

// ---- The "selftest" model -------------------------------------------------------------------------------

namespace {

// Registers of the first memory BAR; the first I/O BAR reaches them indirectly through IOADDR and IODATA.
enum : uint32_t {
    SELFTEST_CTRL = 0x00,
    SELFTEST_COMMAND = 0x04,
    SELFTEST_STATUS = 0x08,
    SELFTEST_EVENTS = 0x0C,
    SELFTEST_CAUSE = 0x10,
    SELFTEST_SCRATCH = 0x14,
    SELFTEST_RESET = 0x18,
    SELFTEST_ID = 0x1C,
    SELFTEST_READS = 0x20,
};
constexpr uint32_t COMMAND_START = 0x1, COMMAND_RAISE = 0x2;
constexpr uint32_t STATUS_DONE = 0x1;
constexpr uint64_t SELFTEST_RUN_NS = 5'000'000;    // START to DONE
constexpr uint64_t SELFTEST_RESET_NS = 1'000'000;  // RESET clears itself
constexpr uint32_t SELFTEST_ID_VALUE = 0x5E1F7E57;

class SelftestModel : public RegisterModel {
public:
    SelftestModel(Clock &clock, const FunctionConfig &function) : RegisterModel(clock, function) {}

    void attach_bars(const std::vector<BarInfo> &bars) override {
        // The BARs have to be recorded before the lookups below can find them.
        PciDevice::attach_bars(bars);
        const BarInfo *memory = first_memory_bar();
        if (memory != nullptr) build_registers(bar(memory->index));
        const BarInfo *io = first_bar(BarType::Io);
        if (io != nullptr && memory != nullptr) add_port_window(bar(io->index), bar(memory->index), 0x0001FFFC);
    }

private:
    void build_registers(RegisterFile &regs) {
        regs.add({.offset = SELFTEST_CTRL, .name = "CTRL", .writable = 0xFFFFFFFF});
        regs.add({.offset = SELFTEST_COMMAND,
                  .name = "COMMAND",
                  .writable = COMMAND_START | COMMAND_RAISE,
                  .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) { command(file, after); }});
        regs.add({.offset = SELFTEST_STATUS, .name = "STATUS"});
        // An event is latched both here and in CAUSE. Writing ones clears it here, reading clears
        // it there, and neither affects the other.
        regs.add({.offset = SELFTEST_EVENTS, .name = "EVENTS", .write_1_to_clear = 0xFFFFFFFF});
        regs.add({.offset = SELFTEST_CAUSE, .name = "CAUSE", .clear_on_read = 0xFFFFFFFF});
        regs.add({.offset = SELFTEST_SCRATCH, .name = "SCRATCH", .writable = 0xFFFFFFFF});
        regs.add({.offset = SELFTEST_RESET,
                  .name = "RESET",
                  .writable = 0x1,
                  .self_clearing = 0x1,
                  .self_clear_ns = SELFTEST_RESET_NS});
        regs.add({.offset = SELFTEST_ID, .name = "ID", .reset = SELFTEST_ID_VALUE});
        // The hook's result is stored, so successive reads after a reset give 1, 2, 3.
        regs.add({.offset = SELFTEST_READS, .name = "READS", .on_read = [](RegisterFile &, uint32_t value) {
                      return value + 1;
                  }});
    }

    // Both commands may come in one write. RAISE acts at once and clears its bit; START's bit is
    // cleared when the run ends.
    void command(RegisterFile &regs, uint32_t value) {
        if ((value & COMMAND_RAISE) != 0) {
            regs.clear_bits(SELFTEST_COMMAND, COMMAND_RAISE);
            regs.set_bits(SELFTEST_EVENTS, 0x2);
            regs.set_bits(SELFTEST_CAUSE, 0x2);
        }
        if ((value & COMMAND_START) != 0) {
            regs.clear_bits(SELFTEST_STATUS, STATUS_DONE);
            // A START during a run begins it anew: started at 0 and again at 3 ms, the run
            // completes once, at 8 ms.
            if (run_ != 0) regs.clock().cancel(run_);
            run_ = regs.clock().schedule_in(SELFTEST_RUN_NS, [this, &regs] {
                // Forgets the event that just fired, so a later START does not try to cancel it.
                run_ = 0;
                regs.clear_bits(SELFTEST_COMMAND, COMMAND_START);
                regs.set_bits(SELFTEST_STATUS, STATUS_DONE);
                regs.set_bits(SELFTEST_EVENTS, 0x1);
                regs.set_bits(SELFTEST_CAUSE, 0x1);
            });
        }
    }

    Clock::EventId run_ = 0;
};

}  // namespace

ModelDefinition selftest_model() {
    ModelDefinition definition;
    definition.name = "selftest";
    // The model runs on the platform's clock and takes nothing from the Nvm argument.
    definition.create = [](Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm>) -> std::unique_ptr<Device> {
        return std::make_unique<SelftestModel>(platform.clock, function);
    };
    return definition;
}

void RegisterModel::power_reset() {
    for (auto &file : files_) {
        // A BAR whose file was never asked for has nothing to reset.
        if (file != nullptr) file->reset();
    }
}

}  // namespace sim
