// What the operating-system floor needs of the blocks above it: the names the machine file may give their parts
// (SFP kinds, flash parts, scripted peers) and the wire end the platform makes for every function. As the models
// are the cards' (device_model.h), these are declared here and defined with the blocks, so that the machine's
// parser and the platform use them without including a block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"

namespace sim {

class Clock;

// The bytes of a named module kind (SFP kinds fill both pages; QSFP kinds the SFF-8436 map at 0x50, page A2 left
// 0); false for an unknown name. `sfp_kinds()` lists the names for messages (sim/blocks/i2c.cpp).
bool sfp_kind_bytes(const std::string &name, std::array<uint8_t, 256> &a0, std::array<uint8_t, 256> &a2);
std::vector<std::string> sfp_kinds();

// The names of the serial and of the parallel flash parts, in their tables' order (sim/blocks/spi_flash.cpp,
// parallel_flash.cpp).
std::vector<std::string> serial_flash_part_names();
std::vector<std::string> parallel_flash_part_names();

// Checks a peer description (JSON text: one role object or an array of them). Returns "" when it is good,
// else "<key path>: <problem>", the path starting with "." or "[" (sim/blocks/peers.cpp).
std::string check_peer_settings(const std::string &description);

// Something the platform keeps per function beside its device, for the machine's lifetime.
class FunctionPart {
public:
    virtual ~FunctionPart() = default;
};

// The wire end of `function` on the machine's clock (sim/blocks/wire.h), made before the devices that attach to
// it. Throws std::runtime_error when its shared file or scripted peer cannot be set up.
std::unique_ptr<FunctionPart> make_wire_end(const FunctionConfig &function, Clock &clock);

}  // namespace sim
