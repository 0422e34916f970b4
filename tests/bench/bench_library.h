// The library's process-wide state for benchmarks that open an adapter on a machine of their own: put back as at
// program start and connected to the simulated driver, and forgotten again after the adapter is released.
#pragma once

#include <cstdlib>

#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace benchlibrary {

inline void ConnectFresh() {
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    _VekClearMemoryTables();
    _VekClearAdapterTable();
    VekConnectToDriver();
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
}

// The same without mapping device memory into the process (every access a driver request); a driver that cannot
// be reached ends the benchmark program.
inline void ConnectByRequests() {
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    _VekClearMemoryTables();
    _VekClearAdapterTable();
    if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
}

inline void Forget() {
    VekDisableMapMemoryToUserSpace();
    Global_VekDeviceFileDescriptor = -1;
    _VekClearMemoryTables();
}

}  // namespace benchlibrary
