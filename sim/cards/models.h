// Device models: what a PCI function of the machine file is. A model has a name, the fault switches its
// "faults" object may set, and a factory that builds the function's device on a new machine.
//
// Models are listed in builtin_models() in models.cpp (a list, not self-registering objects, so that the
// linker never drops one from the static library).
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
    // throw MachineError for a function the model cannot be.
    std::function<std::unique_ptr<Device>(Platform &platform, const FunctionConfig &function, std::shared_ptr<Nvm> nvm)>
        create;
};

// The model called `name`, or null.
const ModelDefinition *find_model(const std::string &name);
// Adds (or replaces) a model, e.g. one a test builds.
void register_model(ModelDefinition model);
// The names of the models the simulator builds in (not those a test registered), in name order.
std::vector<std::string> builtin_model_names();

}  // namespace sim
