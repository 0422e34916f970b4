// What every simulated PCI function is built on: the device base, the fault-switch record and the model
// definition (name, fault switches, factory). Blocks and the operating system use these; the cards define the
// models.
//
// The machine's list of models is the cards' (sim/cards/models.cpp, builtin_models()): it is handed down to
// this floor through find_model and register_model, declared here and defined there, so that nothing below the
// cards includes a card.
#pragma once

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
