// Device models: what a PCI function of the machine file is. The device base, the fault-switch record and the
// model definition are the floor's (sim/os/device_model.h); the list of the machine's models is the cards'.
//
// Models are listed in builtin_models() in models.cpp (a list, not self-registering objects, so that the
// linker never drops one from the static library); find_model and register_model reach that list.
#pragma once

#include "device_model.h"

#include <string>
#include <vector>

namespace sim {

// The names of the models the simulator builds in (not those a test registered), in name order.
std::vector<std::string> builtin_model_names();

// The lines of a card's access log that break a rule of the hardware: those naming a "violation".
std::vector<std::string> violations_in(const std::vector<std::string> &log);

}  // namespace sim
