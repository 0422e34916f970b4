#include "models.h"

#include "device.h"
#include "flashbench.h"
#include "m101.h"  // m101, m103, m109 and m102
#include "m111.h"  // m111 family and m130lan
#include "chipsetlan.h"  // the chipset LAN function
#include "m144.h"
#include "m202.h"
#include "m301.h"
#include "m402.h"
#include "m502.h"
#include "m801.h"
#include "m701.h"
#include "m901.h"
#include "regtest.h"  // register, memory and interrupt tests

#include <algorithm>
#include <map>

namespace sim {

namespace {

// A model whose access log the machine's verdict checks (the "access_log_verdict" key).
ModelDefinition checked(ModelDefinition model, std::vector<std::string> (*problems)(const std::string &location)) {
    model.log_problems = problems;
    return model;
}

std::vector<ModelDefinition> builtin_models() {
    std::vector<ModelDefinition> models;

    // A function with nothing but its identity.
    ModelDefinition bare;
    bare.name = "bare";
    bare.create = [](Platform &, const FunctionConfig &function, std::shared_ptr<Nvm>) {
        return std::make_unique<Device>(function);
    };
    models.push_back(std::move(bare));

    // A register file with every behaviour, for the platform's own tests (sim/README.md).
    models.push_back(selftest_model());

    // One function of the quad-port gigabit adapter with its shared SPI EEPROM (sim/README.md, "m144").
    models.push_back(checked(m144_model(), m144_log_problems));
    // ---- the m141 family's functions on the m144's blocks (sim/README.md, "m141" and "m142")
    models.push_back(checked(m141_model(), m144_log_problems));
    models.push_back(checked(m142_model(), m144_log_problems));

    // One function of a fast-ethernet adapter with its Microwire EEPROM, PHY and parallel flash (sim/README.md,
    // "m202").
    models.push_back(checked(m202_model(), m202_log_problems));

    // One function of the first 10 Gb family with its Microwire EEPROM, transceiver and rings (sim/README.md,
    // "m301").
    models.push_back(checked(m301_model(), m301_log_problems));

    // One function of the dual-port 10 Gb adapter with its shared SPI EEPROM (sim/README.md, "m402").
    models.push_back(checked(m401_model(), m402_log_problems));
    models.push_back(checked(m402_model(), m402_log_problems));
    // ---- third and fourth 10 Gb generations: the m402's registers and blocks around a shadow RAM
    models.push_back(checked(m403_model(), m402_log_problems));
    models.push_back(checked(m404_model(), m402_log_problems));
    models.push_back(checked(m404x_model(), m402_log_problems));
    models.push_back(checked(m404a_model(), m402_log_problems));
    // ---- end of third and fourth 10 Gb generations

    // One function of a 40 Gb adapter, first and second generation, with its admin-queue firmware
    // (sim/README.md, "m502").
    models.push_back(checked(m502_model(), m502_log_problems));
    models.push_back(checked(m503_model(), m502_log_problems));

    // The 100 Gb family's device with its admin-queue firmware, flash window and SPI engine (sim/README.md,
    // "m801").
    models.push_back(checked(m801_model(), m801_log_problems));
    // One function of a switch-host-interface card, PF or VF (sim/README.md, "m701").
    models.push_back(checked(m701_model(), m701_log_problems));

    // One function (port) of a heln controller of module 4 (sim/README.md, "m901").
    models.push_back(checked(m901_model(), m901_log_problems));

    // The flash engines' bench card: bit-banged lines, window, FLSW sequencer and semaphore in front of one
    // serial flash part (sim/README.md, "flashbench").
    models.push_back(checked(flashbench_model(), flashbench_log_problems));

    // ---- the m111 family's and the m130lan's functions (sim/README.md, "m111" and "m130lan")
    models.push_back(checked(m111_model(), m111_log_problems));
    models.push_back(checked(m130lan_model(), m111_log_problems));
    // ---- end of m111 and m130lan
    // ---- the chipset LAN function (sim/README.md, "chipsetlan")
    models.push_back(checked(chipsetlan_model(), chipsetlan_log_problems));
    models.push_back(checked(chipsetbridge_model(), chipsetbridge_log_problems));
    // ---- the older discrete gigabit cards (sim/README.md, "m101", "m103", "m109" and "m102")
    for (ModelDefinition (*model)() : {m101_model, m103_model, m109_model, m102_model})
        models.push_back(checked(model(), m101_log_problems));
    // ---- end of the older discrete gigabit cards
    // ---- register, memory and interrupt tests (regtest.cpp)
    // A function for the diagnostics' register, memory and interrupt tests (sim/README.md, "regtest").
    models.push_back(regtest_model());
    // ---- end of register, memory and interrupt tests

    return models;
}

std::map<std::string, ModelDefinition> &registry() {
    static std::map<std::string, ModelDefinition> models = [] {
        std::map<std::string, ModelDefinition> initial;
        for (ModelDefinition &model : builtin_models()) {
            std::string name = model.name;
            initial.emplace(std::move(name), std::move(model));
        }
        return initial;
    }();
    return models;
}

}  // namespace

const ModelDefinition *find_model(const std::string &name) {
    auto found = registry().find(name);
    return found == registry().end() ? nullptr : &found->second;
}

std::vector<std::string> violations_in(const std::vector<std::string> &log) {
    std::vector<std::string> problems;
    for (const std::string &line : log) {
        if (line.find("violation") != std::string::npos) problems.push_back(line);
    }
    return problems;
}

std::vector<std::string> builtin_model_names() {
    std::vector<std::string> names;
    for (const ModelDefinition &model : builtin_models()) names.push_back(model.name);
    std::sort(names.begin(), names.end());
    return names;
}

void register_model(ModelDefinition model) {
    std::string name = model.name;
    registry()[name] = std::move(model);
}

}  // namespace sim
