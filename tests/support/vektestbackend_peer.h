// The test module's diagnostics back end for the tests between two adapters: what a family back end stores in a
// node's test table, here for the test-only module. A fixture calls it after the node is open.
#pragma once

#include "tosk.h"

namespace vektest {

// Slot 10 reads the module's IEEE counters of the node's function; slots 31, 32, 34, 35, 37, 38 and 68 get the
// diagnostics core's bit-error-rate pair, sender, responder, time-sync master and slave and hardware check.
void FillPeerBackEnd(TOSK_ADAPTER_NODE *Node);

}  // namespace vektest
