// The register access mode a run of the tests takes. The library reaches a card in one of two ways: device memory
// mapped into the process, or (MAP_USER_MODE=0) registers and DMA memory through requests to the driver. A run
// takes one of them for every fixture and every simulated program that does not pin its own, from the same
// variable the library reads: MAP_USER_MODE=0 in the test program's environment (scripts/test's sanitizer stage)
// runs them through requests, anything else mapped. Tests that hold in one mode only, or that run both themselves,
// pin theirs and say why.
#pragma once

#include <cstdlib>
#include <cstring>

#include "vekcodes.h"
#include "vekos.h"

namespace testsupport {

// Whether this run reaches the cards through driver requests (MAP_USER_MODE=0, as the library reads it).
inline bool RequestsRun() {
    const char *mode = std::getenv("MAP_USER_MODE");
    return mode != nullptr && std::strcmp(mode, "0") == 0;
}

// Connects to the simulated driver and takes this run's mode: device memory mapped unless the run goes through
// requests (no mapping an earlier test made is kept). The status of the connection.
inline VEK_STATUS ConnectInRunMode() {
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    const VEK_STATUS status = VekConnectToDriver();
    if (status == VEK_SUCCESS && !RequestsRun()) Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    return status;
}

}  // namespace testsupport
