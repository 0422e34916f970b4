// What every diagnostics fixture undoes after its test: the adapter list, the test-only module, the driver
// connection and the PCI tables, and the machine.
#pragma once

#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "vekos.h"
#include "vektestmodule.h"

inline void ReleaseListAndMachine(TOSK_ADAPTER_NODE **List) {
    ToskFreeAdapterList(List);
    vektest::Uninstall();
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    _VekClearPciTables();
    sim::load_default_machine();
}
