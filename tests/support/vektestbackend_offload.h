// The test module's diagnostics back end for the offload tests: what a family back end stores in a node's test
// table, here for the test-only module. A fixture calls it after the node is open.
#pragma once

#include "tosk.h"

namespace vektest {

// Slots 12 and 15 read the module's receive descriptor, 106 and 107 set and remove its tunnel filter; slots 51,
// 57, 70, 71, 73 and 90 to 93 get the diagnostics core's offload tests (and slots 55, 61 to 63, 65, 66 and 87 the
// security, FCoE and traffic-class tests).
void FillOffloadBackEnd(TOSK_ADAPTER_NODE *Node);
// ---- flow steering (vektestbackend_steering.cpp): slot 16 programs the module's 5-tuple filters; slots 85, 86
// and 89 get the flow-steering tests. FillOffloadBackEnd calls it.
void FillSteeringBackEnd(TOSK_ADAPTER_NODE *Node);
// ---- end of flow steering

}  // namespace vektest
