// The test module's diagnostics back end for the virtualisation and receive-filter tests: what a family back
// end stores in a node's test table, here for the test-only module. A fixture calls it after the node is open.
#pragma once

#include "tosk.h"

namespace vektest {

// Slot 14 the module's mailbox check (one word to the VF node's function and back), 17 the generic VMDq set-up,
// 18 the module's loopback (the lock-step engine in the mode asked), 52 the generic VLAN test (or the client form),
// 54 the VMDq test, 67 the IOV test, 72 the receive-filter test. A node without a default loopback mode gets MAC
// loopback, as the family's slot 13 would choose.
void FillVirtBackEnd(TOSK_ADAPTER_NODE *Node, bool ClientVlan = false);

// The word slot 14 sends through the mailbox.
inline constexpr UINT32 kMailboxTestWord = 0x5A17C0DEu;

}  // namespace vektest
