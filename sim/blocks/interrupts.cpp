/*
 * Turns interrupt causes into message writes in DMA memory. Causes enter through the set registers
 * or the raise calls, are recorded in a cause register, and are sent if the matching mask register
 * enables them. A basic and an extended register set follow this same path, and basic causes can
 * be folded into an extended one when MSI-X is on. add_to() and add_extended_to() store the
 * register file and offsets that the later steps rely on. Extended messages for a masked vector
 * are held as pending and sent from the platform's unmask callback.
 */
#include "interrupts.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "pci.h"
#include "pcibus.h"
#include "spi_eeprom.h"

namespace sim {

namespace {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

constexpr unsigned MSI = CapabilityLayout::MSI;
constexpr uint32_t MSI_ENABLE = 0x0001;     // message control bit 0
constexpr uint32_t MSIX_ENABLE = 0x8000;    // message control bit 15
constexpr uint32_t MSIX_FUNCTION_MASK = 0x4000;
constexpr uint32_t VECTOR_MASKED = 0x1;

}  // namespace

std::vector<FaultSwitch> InterruptBlock::fault_switches() {
    // The integer ranges match their use: a stuck cause is a bit number in a 32-bit shift, a lost
    // vector an index below the vector limit.
    return {{"irq_no_message", FaultSwitch::Kind::Bool},
            {"irq_stuck_cause", FaultSwitch::Kind::Int, 0, 31},
            {"irq_no_auto_clear", FaultSwitch::Kind::Bool},
            {"irq_lost_vector", FaultSwitch::Kind::Int, 0, MSIX_MAX_VECTORS - 1}};
}

void InterruptBlock::gather(const FunctionConfig &function) {
    // The flags are only ever switched on here, so a function that leaves one out does not undo an
    // earlier setting.
    no_message = no_message || fault_bool(function, "irq_no_message");
    stuck_cause = static_cast<int>(fault_int(function, "irq_stuck_cause", stuck_cause));
    no_auto_clear = no_auto_clear || fault_bool(function, "irq_no_auto_clear");
    lost_vector = static_cast<int>(fault_int(function, "irq_lost_vector", lost_vector));
}

void InterruptBlock::add_to(RegisterFile &regs, Offsets offsets) {
    offsets_ = offsets;
    regs_ = &regs;
    regs.add({.offset = offsets.cause, .name = "ICR", .clear_on_read = 0xFFFFFFFF});
    // Offset 0 stands for a register the card does not have; send() tests the same offset before
    // using it.
    if (offsets.cause_allocation != 0) {
        regs.add({.offset = offsets.cause_allocation, .name = "IVAR_MISC", .writable = 0x000FFFFF});
    }
    regs.add({.offset = offsets.cause_set, .name = "ICS", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  // The set register keeps nothing: it returns to 0 and the written bits move on
                  // to the cause register.
                  file.poke(offsets_.cause_set, 0);
                  raise(file, after);
              }});
    // The mask is the stored value of the mask-set register: writes there add bits, writes of mask-clear remove them.
    regs.add({.offset = offsets.mask_set, .name = "IMS", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  // The write has replaced the stored mask, so the old bits are merged back: mask
                  // 0x4 and a write of 0x1 give 0x5.
                  const uint32_t mask = before | after;
                  file.poke(offsets_.mask_set, mask);
                  // A pending cause that becomes enabled sends its message now.
                  const uint32_t pending = file.peek(offsets_.cause) & after & ~before;
                  // Bits enabled before are left out, so writing the same mask again does not
                  // repeat a message.
                  if (pending != 0) send(pending);
              }});
    regs.add({.offset = offsets.mask_clear, .name = "IMC", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  // Mask 0x5 and a write of 0x4 leave 0x1. The cause register is untouched, so a
                  // cause masked here can still send when it is enabled again.
                  const uint32_t mask = file.peek(offsets_.mask_set) & ~after;
                  file.poke(offsets_.mask_set, mask);
                  file.poke(offsets_.mask_clear, 0);
              }});
}

// Same scheme as the basic registers, with per-vector cause maps, auto-clear and pending bits
// added where the offsets provide them.
void InterruptBlock::add_extended_to(RegisterFile &regs, ExtendedOffsets offsets) {
    extended_ = offsets;
    regs_ = &regs;
    const ExtendedOffsets &o = extended_;
    regs.add({.offset = o.configuration, .name = "GPIE", .writable = 0xFFFFFFFF});
    regs.add({.offset = o.cause, .name = "EICR", .clear_on_read = 0xFFFFFFFF});
    regs.add({.offset = o.cause_set, .name = "EICS", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  file.poke(extended_.cause_set, 0);
                  raise_extended(file, after);
              }});
    regs.add({.offset = o.mask_set, .name = "EIMS", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t before, uint32_t after) {
                  // The new mask is stored before anything is sent, so the register is up to date
                  // while messages go out.
                  file.poke(extended_.mask_set, before | after);
                  const uint32_t pending = file.peek(extended_.cause) & after & ~before;
                  if (pending != 0) send_extended(pending);
              }});
    regs.add({.offset = o.mask_clear, .name = "EIMC", .writable = 0xFFFFFFFF,
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  file.poke(extended_.mask_set, file.peek(extended_.mask_set) & ~after);
                  file.poke(extended_.mask_clear, 0);
              }});
    regs.add({.offset = o.auto_clear, .name = "EIAC", .writable = 0xFFFFFFFF});
    for (unsigned v = 0; v < o.vector_maps; ++v) {
        // One register per vector, 4 bytes apart; each set bit is a cause that vector takes.
        regs.add({.offset = o.vector_map + 4 * v, .name = "VECTOR_MAP", .writable = 0xFFFFFFFF});
    }
    if (o.cause_allocation != 0) regs.add({.offset = o.cause_allocation, .name = "IVAR_MISC", .writable = 0x000FFFFF});
    if (o.pending_bits != 0) {
        // Computed at each read from the platform's pending state, so no copy here can go stale.
        regs.add({.offset = o.pending_bits, .name = "PBA_BITS",
                  .on_read = [this](RegisterFile &, uint32_t) { return msix_pending_bits(location_); }});
    }
}

// Expects a single set bit. Without vector maps the bit number is the vector (0x8 gives 3); with
// maps the lowest vector whose map holds the bit wins.
unsigned InterruptBlock::vector_of(uint32_t bit) const {
    if (extended_.vector_maps == 0) return static_cast<unsigned>(std::countr_zero(bit));
    for (unsigned v = 0; v < extended_.vector_maps; ++v) {
        if ((regs_->peek(extended_.vector_map + 4 * v) & bit) != 0) return v;
    }
    return MSIX_MAX_VECTORS;  // no vector takes it
}

// The cause is recorded even while masked, which is what lets a later write of the mask-set
// register send it. A stuck cause is removed first, so it leaves neither a bit nor a log line.
void InterruptBlock::raise_extended(RegisterFile &regs, uint32_t bits) {
    if (stuck_cause >= 0) bits &= ~(1u << stuck_cause);
    if (bits == 0) return;
    regs.set_bits(extended_.cause, bits);
    log_.push_back("irq extended cause set " + hex(bits));
    const uint32_t unmasked = bits & regs.peek(extended_.mask_set);
    if (unmasked != 0) send_extended(unmasked);
}

void InterruptBlock::send_extended(uint32_t causes) {
    // Without MSI-X all causes share one MSI message, and only if the offsets ask for it. With
    // MSI-X each cause is sent on its own, even if two map to the same vector.
    if ((msix_capability(location_).control & MSIX_ENABLE) == 0) {
        if (extended_.msi) send_msi();
        return;
    }
    for (unsigned bit = 0; bit < 32; ++bit) {
        const uint32_t cause = 1u << bit;
        if ((causes & cause) == 0) continue;
        if (!send_vector(vector_of(cause))) continue;
        // Auto-clear follows a successful send_vector() only, so a held-back or lost message
        // leaves its cause set.
        if (!no_auto_clear && (regs_->peek(extended_.auto_clear) & cause) != 0) regs_->clear_bits(extended_.cause, cause);
    }
}

// True means the message was handed to write_message(), even if that then drops it; false means no
// such vector, a lost one, or one held back.
bool InterruptBlock::send_vector(unsigned vector) {
    uint32_t entry[4] = {};
    if (!msix_vector(location_, vector, entry)) return false;
    if (static_cast<int>(vector) == lost_vector) {
        log_.push_back("irq msix " + std::to_string(vector) + " lost (irq_lost_vector)");
        return false;
    }
    // Either mask is enough to hold the message: the function-wide one in message control or bit 0
    // of the vector's own control dword.
    if ((msix_capability(location_).control & MSIX_FUNCTION_MASK) != 0 || (entry[3] & VECTOR_MASKED) != 0) {
        // The platform calls back when the vector is unmasked (set up here: the platform is being built while
        // the block is added).
        if (!unmask_hooked_) {
            msix_on_unmask(location_, [this](unsigned unmasked) { send_held_back(unmasked); });
            // One hook serves all vectors, since the callback is given the vector number.
            unmask_hooked_ = true;
        }
        msix_set_pending(location_, vector);
        log_.push_back("irq msix " + std::to_string(vector) + " pending");
        return false;
    }
    // The table entry is address low, address high, data, control: a high dword of 0x1 and a low
    // one of 0xFEE00000 give 0x1FEE00000.
    const uint64_t address = static_cast<uint64_t>(entry[1]) << 32 | entry[0];
    write_message(address, entry[2], "irq msix " + std::to_string(vector) + " ");
    return true;
}

// A vector unmasked with its message held back: the message now, then its causes' auto-clear.
void InterruptBlock::send_held_back(unsigned vector) {
    // If the vector is still held, send_vector() marks it pending again and the causes stay set.
    if (regs_ == nullptr || !send_vector(vector)) return;
    uint32_t causes = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        // Pending state names only the vector, so the causes are found by mapping each bit back to
        // it.
        if (vector_of(1u << bit) == vector) causes |= 1u << bit;
    }
    if (!no_auto_clear) regs_->clear_bits(extended_.cause, causes & regs_->peek(extended_.auto_clear));
}

// Gives 0 until a register file has been added.
uint32_t InterruptBlock::mask() const { return regs_ != nullptr ? regs_->peek(offsets_.mask_set) : 0; }

// The basic counterpart of raise_extended(): record first, then send what the mask lets through.
void InterruptBlock::raise(RegisterFile &regs, uint32_t bits) {
    if (stuck_cause >= 0) bits &= ~(1u << stuck_cause);
    if (bits == 0) return;
    regs.set_bits(offsets_.cause, bits);
    log_.push_back("irq cause set " + hex(bits));
    const uint32_t unmasked = bits & regs.peek(offsets_.mask_set);
    if (unmasked != 0) send(unmasked);
}

// Picks one of three routes: MSI-X with an extended cause standing for all basic ones, MSI-X with
// a vector per cause, or a single MSI.
void InterruptBlock::send(uint32_t causes) {
    const MsixCapability msix = msix_capability(location_);
    const uint32_t msix_control = msix.control;
    if ((msix_control & MSIX_ENABLE) != 0 && extended_.other_causes != 0 && regs_ != nullptr) {
        // The extended mask applies as well here, so a basic cause enabled in its own mask may
        // still send nothing.
        raise_extended(*regs_, extended_.other_causes);
        return;
    }
    if ((msix_control & MSIX_ENABLE) != 0) {
        for (unsigned bit = 0; bit < 32; ++bit) {
            if ((causes & (1u << bit)) == 0) continue;
            // Causes wrap around the available vectors: with a divisor of 5, bit 7 goes to vector
            // 2. A count of 0 is replaced first, which avoids a division by zero.
            unsigned vector = bit % std::min(msix.vectors == 0 ? MSIX_VECTORS : msix.vectors, MSIX_VECTORS);
            if (offsets_.cause_allocation != 0 && regs_ != nullptr && bit >= 20 && bit <= 24) {
                // Causes 20 to 24 have four bits each, bit 3 of them being the valid flag. Cause
                // 22 uses bits 11:8, and 0xB there means vector 3.
                const uint32_t field = (regs_->peek(offsets_.cause_allocation) >> (4 * (bit - 20))) & 0xF;
                if ((field & 0x8) == 0) continue;  // the cause goes to no vector
                vector = field & 0x7;
            }
            uint32_t entry[4] = {};
            if (!msix_vector(location_, vector, entry)) continue;
            if ((msix_control & MSIX_FUNCTION_MASK) != 0 || (entry[3] & VECTOR_MASKED) != 0) {
                log_.push_back("irq msix " + std::to_string(vector) + " masked");
                continue;
            }
            const uint64_t address = static_cast<uint64_t>(entry[1]) << 32 | entry[0];
            write_message(address, entry[2], "irq msix " + std::to_string(vector) + " ");
        }
        return;
    }
    send_msi();
}

// Sends directly, without recording a cause or checking a cause mask; the vector number matters
// only under MSI-X.
void InterruptBlock::fire(unsigned vector) {
    if ((msix_capability(location_).control & MSIX_ENABLE) != 0) {
        send_vector(vector);
        return;
    }
    send_msi();
}

void InterruptBlock::send_msi() {
    // Offsets from the capability follow its 64-bit layout: control at 2, address at 4 and 8, data
    // at 12. Callers test MSI-X first, as this checks only the MSI enable bit.
    const uint32_t msi_control = config_read(location_, MSI + 2, 2);
    if ((msi_control & MSI_ENABLE) == 0) return;
    const uint64_t address = static_cast<uint64_t>(config_read(location_, MSI + 8, 4)) << 32 | config_read(location_, MSI + 4, 4);
    write_message(address, config_read(location_, MSI + 12, 2), "irq msi ");
}

// Both MSI and MSI-X messages end here, so the drop fault and the address check cover them alike.
void InterruptBlock::write_message(uint64_t address, uint32_t data, const std::string &what) {
    if (no_message) {
        log_.push_back("irq message dropped (no_message)");
        return;
    }
    void *memory = dma_memory(address, 4);
    if (memory == nullptr) {
        log_.push_back("violation irq message to " + hex(address) + " outside DMA memory");
        return;
    }
    std::memcpy(memory, &data, 4);  // little-endian dword, as the bus writes it
    // Counts only messages that reached memory, not dropped or misaddressed ones.
    ++messages_;
    log_.push_back(what + hex(address) + " = " + hex(data));
}

}  // namespace sim
