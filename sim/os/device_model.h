// What every simulated PCI function is built on: the device base (and the PCI function with its BARs, which the
// bus reaches), the fault-switch record and the model definition (name, fault switches, factory). Blocks and the operating system use these; the cards define the
// models.
//
// The machine's list of models is the cards' (sim/cards/models.cpp, builtin_models()): it is handed down to
// this floor through find_model and register_model, declared here and defined there, so that nothing below the
// cards includes a card.
#pragma once

#include <cerrno>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

class Platform;
class Nvm;

// A simulated PCI function. Models derive from it.
class Device {
public:
    explicit Device(const FunctionConfig &function) : function_(function) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const FunctionConfig &function() const { return function_; }

private:
    FunctionConfig function_;
};

// A BAR of a function as the machine placed it.
struct BarInfo {
    unsigned index = 0;     // BAR number 0-5 (a 64-bit BAR also takes index + 1)
    BarType type = BarType::Mem32;
    uint64_t size = 0;      // bytes, a power of two
    uint64_t address = 0;   // simulated physical address, or port number for an I/O BAR
};

// One write the bus delivered to a function, as its write log keeps it (sim::log_bus_writes): where it went (a BAR
// of the function, of one of its VFs, a port BAR, or configuration space), the offset in it, its size and value.
struct BusWrite {
    enum class Space : uint8_t { Bar, VfBar, Port, Config };
    Space space = Space::Bar;
    int vf = -1;          // the VF for Space::VfBar
    unsigned bar = 0;     // BAR number (Bar, VfBar, Port)
    uint64_t offset = 0;  // in the BAR or configuration space
    unsigned size = 0;
    uint32_t value = 0;
    bool operator==(const BusWrite &) const = default;
};

// A PCI function with BARs. Accesses reach it with the offset relative to the BAR's start.
class PciDevice : public Device {
public:
    explicit PciDevice(const FunctionConfig &function) : Device(function) {}

    virtual uint32_t bar_read(unsigned bar, uint64_t offset, unsigned size) = 0;
    virtual void bar_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) = 0;
    // The stored value without side effects.
    virtual uint32_t bar_peek(unsigned bar, uint64_t offset) const = 0;
    // Makes the function's BARs known (called once, before any access).
    virtual void attach_bars(const std::vector<BarInfo> &bars) { bars_ = bars; }
    // The function loses power and comes back: registers at their reset values.
    virtual void power_reset() {}
    // Dwords of configuration space that the model answers itself (a register window), and its answers.
    virtual std::vector<unsigned> config_dwords() const { return {}; }
    virtual uint32_t config_dword_read(unsigned /*dword*/) { return 0xFFFFFFFFu; }
    virtual void config_dword_write(unsigned /*dword*/, uint32_t /*value*/) {}
    // The 16 KB windows of the function's virtual functions while its SR-IOV capability enables them: `bar` 0
    // the VF's registers, 3 its MSI-X table. A model without VFs answers all ones and drops writes.
    virtual uint32_t vf_read(unsigned /*vf*/, unsigned /*bar*/, uint64_t /*offset*/, unsigned /*size*/) { return 0xFFFFFFFFu; }
    virtual void vf_write(unsigned /*vf*/, unsigned /*bar*/, uint64_t /*offset*/, unsigned /*size*/, uint32_t /*value*/) {}
    // An access that starts inside a VF window and runs past its end (nothing answers it).
    virtual void vf_overrun(unsigned /*vf*/, unsigned /*bar*/, uint64_t /*offset*/, unsigned /*size*/) {}
    // The first of the model's own capabilities (among its config_dwords), which the platform's capability list
    // leads to after its own; 0: none.
    virtual unsigned own_capability() const { return 0; }
    // The operating system's network driver hands the card's firmware an admin-queue command: `bytes` holds its
    // 32-byte descriptor and data on entry and the write-back (descriptor and data, same length) on return; false
    // when the model has no firmware that answers.
    virtual bool driver_admin_command(std::vector<uint8_t> & /*bytes*/) { return false; }
    // The operating system's network driver reads or writes `length` bytes of the NVM module whose shadow-RAM
    // pointer word is `module` (0: flat NVM bytes) at `offset`: 0 or the errno it fails with; -1 when the model
    // leaves the NVM to the driver (the shadow-RAM file, module 0 only).
    virtual int driver_nvm(uint8_t /*module*/, uint32_t /*offset*/, uint8_t * /*data*/, uint32_t /*length*/,
                           bool /*write*/) {
        return -1;
    }
    // The operating system's network driver erases the module whose pointer word is `module` (`units` its size in
    // 4 KB sectors as the library gives it): 0 or the errno it fails with; ESRCH when the model does not serve it.
    virtual int driver_nvm_erase(uint8_t /*module*/, uint32_t /*units*/) { return ESRCH; }
    const std::vector<BarInfo> &bars() const { return bars_; }
    // The first BAR of a type, or null.
    const BarInfo *first_bar(BarType type) const {
        for (const BarInfo &bar : bars_) {
            if (bar.type == type) return &bar;
        }
        return nullptr;
    }
    const BarInfo *first_memory_bar() const {
        for (const BarInfo &bar : bars_) {
            if (bar.type != BarType::Io) return &bar;
        }
        return nullptr;
    }

private:
    std::vector<BarInfo> bars_;
};

// A function its model cannot be. `key` is the key of the function's entry at fault ("nvm", "faults.aq_error");
// the machine reports it as `<machine file>: functions[<n>].<key>: <problem>`.
class FunctionError : public MachineError {
public:
    FunctionError(const std::string &key, const std::string &problem)
        : MachineError(key + ": " + problem), key_(key), problem_(problem) {}
    const std::string &key() const { return key_; }
    const std::string &problem() const { return problem_; }

private:
    std::string key_, problem_;
};

struct FaultSwitch {
    enum class Kind { Bool, Int, String };
    std::string name;
    Kind kind = Kind::Bool;
    int64_t low = 0, high = INT64_MAX;  // range of an Int switch
};

struct ModelDefinition {
    std::string name;
    std::vector<FaultSwitch> faults;
    bool needs_nvm = false;
    // The kinds of card the model builds, chosen by the function's key `variant_key` (its values in `variants`,
    // the default first); empty for a model of one kind. Tests that cover every card cover each of them.
    std::string variant_key;
    std::vector<std::string> variants;
    // Builds the device of `function` on `platform`; `nvm` is null when the function names no image. May
    // throw FunctionError for a function the model cannot be.
    std::function<std::unique_ptr<Device>(Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm> nvm)>
        create;
    // The problems in the access log of the function at `location` (the lines that break a rule of the hardware),
    // for the machine's verdict; null for a model that keeps no such log.
    std::function<std::vector<std::string>(const std::string &location)> log_problems;
};

// The machine's models (defined with the cards, sim/cards/models.cpp).
// The model called `name`, or null.
const ModelDefinition *find_model(const std::string &name);
// Adds (or replaces) a model, e.g. one a test builds.
void register_model(ModelDefinition model);

}  // namespace sim
