// Diagnostics back end of the 40 Gb family: its entry point into the node's test table.
#include "toskbackend.h"
#include "vekmodules.h"

// The family's filler is not part of this build, so the entry point claims no device: the family's nodes keep
// an empty test table and still open, and every test answers "Not Implemented".
VEK_STATUS ToskInitFuncPointersModule5(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node) {
    return _ToskRunBackEndEntry(Location, Node, VekIsSupportedDeviceModule5, nullptr);
}
