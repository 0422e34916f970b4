// Diagnostics back end of the 40 Gb family: its entry point into the node's test table.
#include "tosk.h"

// The family has no tests of its own yet, so the entry point claims no device: the family's nodes keep an
// empty test table and still open, and every test answers "Not Implemented".
VEK_STATUS ToskInitFuncPointersModule5(VEK_DEVICE_LOCATION *, TOSK_ADAPTER_NODE *) {
    return VEK_WRONG_MODULE_FOR_DEVICE;
}
