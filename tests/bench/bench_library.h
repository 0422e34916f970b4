// The library's process-wide state for benchmarks that open an adapter on a machine of their own: put back as at
// program start and connected to the simulated driver, and forgotten again after the adapter is released.
#pragma once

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

inline void Forget() {
    VekDisableMapMemoryToUserSpace();
    Global_VekDeviceFileDescriptor = -1;
    _VekClearMemoryTables();
}

}  // namespace benchlibrary
