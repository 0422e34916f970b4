// The test module's loopback as a security, FCoE and traffic-class adapter (vektestmodule_security.cpp): the
// hooks the loopback and the offloading loopback call. Its switches are TestModule::Security.
#pragma once

#include <vector>

#include "vektestmodule.h"

namespace vektest {

// The slots of the arbiter, the used-association count, line loopback, EtherType filters and FCoE filtering.
void AttachSecurity(VEK_ADAPTER_STRUCTURE *Adapter);
// A frame about to leave on Queue: false when none of these offloads touches it, else true with the frames that
// leave in its place (integrity values written, segments cut, FC CRC appended, CM tag inserted, SecTAG added).
bool SecurityCarry(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const std::vector<UINT8> &Frame,
                   std::vector<std::vector<UINT8>> *Pieces);
// A frame arriving on Queue: its security is checked (and a SecTAG stripped) into its receive status, and it is
// steered; true when it was put on another queue.
bool SecurityDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame);

}  // namespace vektest
